#include <gtest/gtest.h>

#include <cmath>

#include "db/meta.hpp"
#include "../support/directory_fixture.hpp"
#include "cards/ratings.hpp"
#include "util/time.hpp"

using namespace tw;
using namespace twtest;

namespace {

Event commit(uint8_t rater, const std::string& subject, const std::string& order, const std::string& salt,
             double rating, int64_t reveal_after, uint64_t at = 1000) {
  Json c = {{"commit", rating_commitment(salt, order, subject, rating)}, {"order", order},
            {"revealAfter", reveal_after}};
  return signed_event(rater, 30084, {{"p", subject}}, dump_compact(c), at);
}

Event reveal(uint8_t rater, const std::string& subject, const std::string& order, const std::string& salt,
             double rating, uint64_t at) {
  Json c = {{"rating", rating}, {"order", order}, {"salt", salt}, {"note", " ok "}};
  return signed_event(rater, 30083, {{"p", subject}}, dump_compact(c), at);
}

}  // namespace

TEST(Commitment, TextForm) {
  // sha256("s|o|subj|4.0") and the empty order leaving "||".
  EXPECT_EQ(rating_commitment("salt", "", "subj", 4), "1e513676590a3d1b54b9cb23de9a6ac8336ed6083c49d3c2dbef9cfd14bcb843");
  EXPECT_EQ(rating_commitment("соль", "заказ-1", "subj", 4.25), "18977e3960b75073c0a2e27f875869ef89d9800cdb0d2680d9220fc399fc824e");
  EXPECT_NE(rating_commitment("s", "", "x", 4.0), rating_commitment("s", "", "x", 4.5));
  EXPECT_EQ(rating_commitment("s", "", "x", 4.25), rating_commitment("s", "", "x", 4.2));
}

TEST(Tags, SubjectLookup) {
  const std::string y(64, 'B');
  EXPECT_EQ(*check_subject_p_tag({{"p"}, {"p", "x"}, {"d", y}}), std::string(64, 'b'));
  EXPECT_EQ(check_subject_p_tag({{"p", "zz"}, {"d", y}}).error(), "нет тега p с ключом исполнителя");
  EXPECT_EQ(check_subject_p_tag({}).error(), "нет тега p с ключом исполнителя");
}

TEST(Ingest, CommitRevealVerification) {
  Db db = memory_db();
  const std::string subj = pub(2);
  Event r = reveal(1, subj, "o1", "salt", 4.0, 5000);
  EXPECT_TRUE(*ingest_rating_reveal(db, r, "wss://a"));
  EXPECT_EQ(scalar(db, "SELECT verified FROM ratings"), 0);
  EXPECT_EQ(text_of(db, "SELECT commit_id FROM ratings"), "");
  Event c = commit(1, subj, "o1", "salt", 4.0, 5000);
  EXPECT_TRUE(*ingest_rating_commit(db, c, "wss://a"));
  EXPECT_FALSE(*ingest_rating_commit(db, c, "wss://a"));
  EXPECT_FALSE(*ingest_rating_reveal(db, r, "wss://a"));
  EXPECT_EQ(scalar(db, "SELECT verified FROM ratings"), 1);
  EXPECT_EQ(text_of(db, "SELECT commit_id FROM ratings"), c.id);
  EXPECT_EQ(text_of(db, "SELECT note FROM ratings"), "ok");

  // Early, wrong salt, empty salt: stored unverified.
  struct Case {
    std::string salt;
    uint64_t at;
  };
  for (const Case& k : {Case{"salt", 4999}, Case{"wrong", 6000}, Case{"", 6000}}) {
    Db db2 = memory_db();
    Event c2 = commit(1, subj, "o", k.salt.empty() ? "x" : "salt", 3.0, 5000);
    ASSERT_TRUE(*ingest_rating_commit(db2, c2, "r"));
    ASSERT_TRUE(*ingest_rating_reveal(db2, reveal(1, subj, "o", k.salt, 3.0, k.at), "r"));
    EXPECT_EQ(scalar(db2, "SELECT verified FROM ratings"), 0) << k.salt << k.at;
    EXPECT_EQ(text_of(db2, "SELECT commit_id FROM ratings"), c2.id);
  }

  // A different commit for the same triple replaces the row even when older.
  Event older = commit(1, subj, "o1", "salt2", 2.0, 0, 10);
  EXPECT_TRUE(*ingest_rating_commit(db, older, "r"));
  EXPECT_EQ(text_of(db, "SELECT event_id FROM rating_commits"), older.id);
}

TEST(Ingest, NewestRevealPerRaterAndErrors) {
  Db db = memory_db();
  const std::string subj = pub(2);
  Event a = reveal(1, subj, "o1", "s", 5.0, 2000);
  Event b = reveal(1, subj, "o2", "s", 1.0, 1000);
  EXPECT_TRUE(*ingest_rating_reveal(db, a, "r"));
  EXPECT_FALSE(*ingest_rating_reveal(db, b, "r"));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM ratings"), 1);
  EXPECT_DOUBLE_EQ(scalar(db, "SELECT rating FROM ratings"), 5.0);
  Event same_time = reveal(1, subj, "o3", "s", 2.0, 2000);
  EXPECT_TRUE(*ingest_rating_reveal(db, same_time, "r"));
  EXPECT_EQ(text_of(db, "SELECT order_ref FROM ratings"), "o3");

  auto ev = [&](uint64_t kind, const std::string& content, Tags tags = {}) {
    if (tags.empty()) tags = {{"p", subj}};
    return signed_event(1, kind, std::move(tags), content, 10);
  };
  struct Case {
    Event e;
    bool commit;
    const char* error;
  };
  const Case cases[] = {
      {ev(30083, "{}"), true, "ожидался kind 30084"},
      {ev(30084, "{}"), false, "ожидался kind 30083"},
      {ev(30083, R"({"rating":"5"})"), false, "rating: нужно число 1..5"},
      {ev(30083, "[5]"), false, "rating: нужно число 1..5"},
      {ev(30083, R"({"rating":5.5})"), false, "rating: нужно 1..5"},
      {ev(30083, R"({"rating":0.99})"), false, "rating: нужно 1..5"},
      {ev(30083, R"({"rating":5})", {{"p", pub(1)}}), false, "нельзя оценивать самого себя"},
      {ev(30084, R"({"commit":"abc"})"), true, "commit: нужен hex sha256"},
      {ev(30084, R"([1])"), true, "commit: нужен hex sha256"},
      {ev(30084, R"({"commit":1})", {{"e", "x"}}), true, "нет тега p с ключом исполнителя"},
  };
  for (const auto& k : cases) {
    auto r = k.commit ? ingest_rating_commit(db, k.e, "r") : ingest_rating_reveal(db, k.e, "r");
    ASSERT_FALSE(r) << k.error;
    EXPECT_EQ(r.error(), k.error);
  }
  auto bad_json = ingest_rating_reveal(db, ev(30083, "{"), "r");
  EXPECT_EQ(bad_json.error().rfind("контент: ", 0), 0u);
  Event forged = a;
  forged.content = R"({"rating":1})";
  EXPECT_FALSE(ingest_rating_reveal(db, forged, "r"));
}

TEST(Aggregate, FormulaValues) {
  const int64_t now = 1'800'000'000;
  const std::string subj = pub(2);
  auto verified_five = [&](Db& db, uint8_t rater, int64_t at) {
    ASSERT_TRUE(*ingest_rating_commit(db, commit(rater, subj, "", "s", 5.0, 0, at), "r"));
    ASSERT_TRUE(*ingest_rating_reveal(db, reveal(rater, subj, "", "s", 5.0, at), "r"));
  };
  {
    Db db = memory_db();
    verified_five(db, 1, now);
    auto r = *aggregate_subject_rating(db, subj, now);
    EXPECT_DOUBLE_EQ(r.stars, 3.5294117647058827);
    EXPECT_EQ(r.count, 1u);
    // The rater's own score 4.0 gives factor 0.8.
    ASSERT_TRUE(db_exec(db, "INSERT INTO ratings(event_id, subject, rater, rating, updated_at, verified, created_at) "
                            "VALUES ('x', ?1, 'q', 4.0, 't', 0, ?2)",
                        pub(1), now));
    EXPECT_DOUBLE_EQ(load_all_ratings(db, now)->at(pub(1)).score, (0.4 + 17.5) / 5.1);
  }
  {
    Db db = memory_db();
    ASSERT_TRUE(*ingest_rating_reveal(db, reveal(1, subj, "", "s", 5.0, now), "r"));
    EXPECT_DOUBLE_EQ(aggregate_subject_rating(db, subj, now)->stars, 3.5294117647058827);
  }
  {
    Db db = memory_db();
    SubjectScores scores{{pub(1), SubjectScore{4.0, 3}}};
    EXPECT_DOUBLE_EQ(rater_weight(scores, pub(1), db, now), 0.8);
    EXPECT_DOUBLE_EQ(rater_weight({}, pub(1), db, now), 0.1);
    EXPECT_DOUBLE_EQ(rater_weight(scores, pub(3), db, now), 0.1);
    ASSERT_TRUE(db_exec(db, "INSERT INTO moderation(target, operator, action, until, updated_at) VALUES (?1,'o','mute',0,'t')",
                        pub(1)));
    EXPECT_DOUBLE_EQ(rater_weight(scores, pub(1), db, now), 0.05);
    // 21.5 / 5.8 for a verified 5 from a rater scored 4.0.
    double w = 0.8;
    EXPECT_DOUBLE_EQ((w * 5 + 17.5) / (w + 5), 3.706896551724138);
  }
  {
    Db db = memory_db();
    verified_five(db, 1, now - 15552000);
    auto half = *list_ratings(db, std::nullopt);
    ASSERT_EQ(half.size(), 1u);
    Db db2 = memory_db();
    verified_five(db2, 1, now);
    // list_ratings uses the wall clock; compare the decay through the aggregate instead.
    auto old_r = *aggregate_subject_rating(db, subj, now);
    EXPECT_DOUBLE_EQ(old_r.stars, (0.05 * 5 + 17.5) / (0.05 + 5));
  }
  {
    Db db = memory_db();
    auto none = *aggregate_subject_rating(db, subj, now);
    EXPECT_EQ(none.stars, 0.0);
    EXPECT_EQ(none.count, 0u);
  }
}

TEST(Aggregate, RecomputeMatchesPerSubjectAggregation) {
  Db db = memory_db();
  const int64_t now = 1'800'000'000;
  // Ten subjects with cards, raters that are themselves rated, mixed verification and ages.
  for (uint8_t s = 1; s <= 10; ++s)
    ASSERT_TRUE(db_exec(db, "INSERT INTO profiles(pubkey, updated_at) VALUES (?1, 't')", pub(s)));
  for (uint8_t r = 1; r <= 10; ++r) {
    for (uint8_t s = 1; s <= 10; ++s) {
      if (r == s || (r * s) % 3 == 0) continue;
      double stars = 1.0 + ((r + 2 * s) % 9) / 2.0;
      int64_t at = now - (r * 7919 + s * 104729) % 40000000;
      if ((r + s) % 2) {
        ASSERT_TRUE(*ingest_rating_commit(db, commit(r, pub(s), "", "k", stars, 0, at), "r"));
      }
      ASSERT_TRUE(*ingest_rating_reveal(db, reveal(r, pub(s), "", "k", stars, at), "r"));
    }
  }
  ASSERT_TRUE(db_exec(db, "INSERT INTO moderation(target, operator, action, until, updated_at) VALUES (?1,'o','block',0,'t')",
                      pub(4)));
  auto n = recompute_profile_rating(db, now);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 7u);  // subjects divisible by 3 have no ratings
  for (uint8_t s = 1; s <= 10; ++s) {
    auto expect = *aggregate_subject_rating(db, pub(s), now);
    auto st = *db.prepare("SELECT rating, rating_count FROM profiles WHERE pubkey = ?1");
    st.bind(1, pub(s));
    ASSERT_TRUE(*st.step());
    EXPECT_EQ(st.f64(0), expect.stars) << int(s);
    EXPECT_EQ(static_cast<uint64_t>(st.i64(1)), expect.count);
  }
}

TEST(Summary, NewcomerAndParams) {
  Db db = memory_db();
  const int64_t now = 1'800'000'000;
  const std::string subj = pub(2);
  struct Case {
    int64_t first_seen;
    bool newcomer;
  };
  for (const Case& c : {Case{now - 2 * 86400, true}, Case{now - 43200, false}, Case{now - 8 * 86400, false},
                        Case{0, false}}) {
    auto s = *summarize_rating(db, subj, c.first_seen, now);
    EXPECT_EQ(s.newcomer, c.newcomer) << c.first_seen;
    EXPECT_DOUBLE_EQ(s.quality, c.newcomer ? 0.6 : 0.0);
  }
  ASSERT_TRUE(meta_set(db, "ranking_newcomer_boost", " 5 "));
  ASSERT_TRUE(meta_set(db, "ranking_cooling_days", "-3"));
  ASSERT_TRUE(meta_set(db, "ranking_window_days", "400"));
  auto p = read_ranking_params(db);
  EXPECT_EQ(p.newcomer_boost, 2.0);
  EXPECT_EQ(p.cooling_secs, 0);
  EXPECT_EQ(p.window_secs, 365 * 86400);
  ASSERT_TRUE(meta_set(db, "ranking_newcomer_boost", "abc"));
  EXPECT_EQ(read_ranking_params(db).newcomer_boost, 0.6);
  ASSERT_TRUE(meta_set(db, "ranking_newcomer_boost", "nan"));
  EXPECT_EQ(read_ranking_params(db).newcomer_boost, 0.6);

  ASSERT_TRUE(*ingest_rating_commit(db, commit(1, subj, "", "s", 4.0, 0, now), "r"));
  ASSERT_TRUE(*ingest_rating_reveal(db, reveal(1, subj, "", "s", 4.0, now), "r"));
  ASSERT_TRUE(db_exec(db, "INSERT INTO rating_pending(subject, commitment, salt, rating) VALUES (?1, 'c', 's', 3)", subj));
  auto s = *summarize_rating(db, subj, now - 2 * 86400, now);
  EXPECT_EQ(s.count, 1u);
  EXPECT_EQ(s.verified, 1u);
  EXPECT_EQ(s.pending, 1u);
  EXPECT_FALSE(s.newcomer);
  EXPECT_DOUBLE_EQ(s.quality, s.stars / 5 * 0.5);
}
