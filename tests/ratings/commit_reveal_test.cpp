#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>

#include "cards/ratings.hpp"
#include "db/open.hpp"
#include "keystore/keystore.hpp"
#include "ratings/commit_reveal.hpp"
#include "util/time.hpp"

using namespace tw;

namespace {

// Already in normal form, so the tests that pass 64 capital A characters expect this value back.
const std::string kSubject(64, 'a');
const std::string kSubject2 = std::string(63, 'b') + "c";

struct Node {
  std::filesystem::path dir;
  Db db;
  KeyPair keys = KeyPair::generate();
  // Goes up before the failure check, so refused attempts count too. Resends are recorded in
  // resent instead.
  int publishes = 0;
  std::string fail_subject;  // publishing a reveal for this subject fails
  uint64_t accepted = 1;     // relays that accept each publish
  // With write relays listed: each answers, and counts only when it is in `serving`.
  std::vector<std::string> listed;
  std::set<std::string> serving;
  std::vector<std::pair<std::string, std::vector<std::string>>> resent;  // event id, relays asked

  std::vector<RelayPublishResult> answers(const std::vector<std::string>& urls) {
    std::vector<RelayPublishResult> out;
    for (const auto& u : urls) {
      if (std::find(listed.begin(), listed.end(), u) == listed.end()) continue;
      RelayPublishResult r;
      r.url = u;
      r.publishOk = serving.count(u) > 0;
      r.publishMessage = r.publishOk ? "" : "релей ответил OK, но при чтении обратно события нет";
      out.push_back(r);
    }
    return out;
  }

  Node() {
    static int n = 0;
    // The process id keeps parallel test runs apart, and the counter keeps apart several nodes in
    // one process.
    dir = std::filesystem::temp_directory_path() / ("tw-rate-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::create_directories(dir);
    db = std::move(*db_open(dir / "tarnwick.db"));
    EXPECT_TRUE(migrate_schema(db));
  }
  // This runs before db is destroyed, so the files are removed while the database is open, which
  // POSIX permits.
  ~Node() { std::filesystem::remove_all(dir); }

  // Replaces just the network side. Ingesting and recomputing are the real functions, so what the
  // index accepts is really tested. The callbacks read the node's fields when called, so a changed
  // field takes effect at the next publish.
  RatingRoads roads() {
    RatingRoads r;
    r.publish = [this](DbAccess&, const std::filesystem::path&, const KeyPair& k, uint64_t kind, const Tags& tags,
                       const std::string& content, std::optional<uint32_t>) -> Result<RatingPublish> {
      ++publishes;
      // The second tag holds the subject, as rating_event_tags builds it. The kind is not looked
      // at, so a published commit would fail as well, and tests set fail_subject after committing.
      if (!fail_subject.empty() && tags.size() > 1 && tags[1][1] == fail_subject) return err("релей недоступен");
      RatingPublish p;
      // Signed with the real clock, not with the `now` a test passes to commit() or reveal().
      p.event = sign_event(k, kind, tags, content, static_cast<uint64_t>(unix_now()));
      p.published_count = accepted;
      p.pow = OJson::object();
      if (!listed.empty()) {
        p.results = answers(listed);
        // Replaces `accepted` once relays are listed, so the total agrees with the results for
        // each relay.
        p.published_count = std::count_if(p.results.begin(), p.results.end(),
                                          [](const RelayPublishResult& r) { return r.publishOk; });
      }
      return p;
    };
    r.resend = [this](DbAccess&, const KeyPair&, const Event& ev,
                      const std::vector<std::string>& urls) -> Result<std::vector<RelayPublishResult>> {
      // Keeps the event id and the relays asked, which lets a test prove that the same event went
      // out again and where.
      resent.emplace_back(ev.id, urls);
      return answers(urls);
    };
    r.ingest_commit = [](Db& db, const Event& ev) { return ingest_rating_commit(db, ev, "local"); };
    r.ingest_reveal = [](Db& db, const Event& ev) { return ingest_rating_reveal(db, ev, "local"); };
    r.recompute = [](Db& db, int64_t now) { (void)recompute_profile_rating(db, now); };
    return r;
  }

  // Goes in below the password check by passing the key directly. The spaces around the note are
  // there to test trimming.
  Result<RatingCommitResult> commit(const std::string& subject, double rating, const std::string& order, bool publish,
                                    std::optional<int64_t> delay, int64_t now = unix_now()) {
    DirectDb direct(db);
    return commit_rating_with_key(direct, dir, keys, subject, rating, " note ", order, publish, std::nullopt, delay, now,
                                  roads());
  }

  Result<RatingRevealResult> reveal(int64_t now) {
    TW_TRY(auto rows, read_pending_rows(db));
    std::vector<PendingRow> due;
    uint64_t waiting = 0;
    // Splits the rows into due and waiting. A returned result means there is nothing to publish,
    // so it is the final answer; otherwise `due` and `waiting` are filled for the call below.
    if (auto done = reveal_nothing_due(rows, now, due, waiting)) return *done;
    DirectDb direct(db);
    return reveal_rows_with_key(direct, dir, keys, due, waiting, now, std::nullopt, roads());
  }

  // Reads the first column of the first row, which suits COUNT queries because they return a row
  // even for an empty table.
  int64_t count(const std::string& sql) {
    auto st = db.prepare(sql);
    EXPECT_TRUE(st);
    EXPECT_TRUE(*st->step());
    return st->i64(0);
  }
};

}  // namespace

TEST(RatingCommit, InputChecks) {
  // 0.99 and 5.01 lie just outside the range. NaN needs its own case because every ordering
  // comparison with it is false, so a test such as "below 1 or above 5" would let it through.
  for (double bad : {0.99, 5.01, 0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    auto s = check_rating_value(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error(), "оценка: нужно 1..5");
  }
  // Both ends belong to the range, and fractions are allowed.
  for (double good : {1.0, 5.0, 4.5}) EXPECT_TRUE(check_rating_value(good)) << good;

  EXPECT_EQ(normalize_rating_subject("  " + std::string(64, 'A') + "\t").value_or(""), std::string(64, 'a'));
  // One character short, one too long, the right length with a letter that is not hex, and empty.
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string()}) {
    auto r = normalize_rating_subject(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "subject: нужен 64-символьный hex");
  }
}

TEST(RatingCommit, RevealTimeAndTexts) {
  const int64_t now = 1'800'000'000;
  // Without a delay the reveal waits 172800 seconds, two days, whether or not the commit is
  // published.
  EXPECT_EQ(rating_reveal_after(now, std::nullopt, true), now + 172800);
  EXPECT_EQ(rating_reveal_after(now, std::nullopt, false), now + 172800);
  // A published commit has its delay held between 0 and 2592000 seconds, 30 days: 3000000 is cut
  // to the maximum and -5 raised to 0.
  EXPECT_EQ(rating_reveal_after(now, 3000000, true), now + 2592000);
  EXPECT_EQ(rating_reveal_after(now, -5, true), now);
  // A local commit keeps a negative delay, so it is due at once. The reveal tests below rely on
  // this to avoid waiting.
  EXPECT_EQ(rating_reveal_after(now, -5, false), now - 5);
  // Adding the largest delay to `now` would overflow, so the sum must stop at the maximum.
  EXPECT_EQ(rating_reveal_after(now, std::numeric_limits<int64_t>::max(), false), std::numeric_limits<int64_t>::max());

  EXPECT_EQ(format_reveal_time(0), "1970-01-01 00:00 UTC");
  // The time is 08:00:59, and the seconds are dropped, not rounded.
  EXPECT_EQ(format_reveal_time(1'800'000'059), "2027-01-15 08:00 UTC");
  // Times too far off for a four-digit year are printed as plain seconds. The negative value below
  // lies about 2,200 years before 1970.
  EXPECT_EQ(format_reveal_time(std::numeric_limits<int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(format_reveal_time(-70'000'000'000), "-70000000000");

  // Compared as exact text, so key order and number format count. The rating and the salt must not
  // appear in it, since the commit is meant to hide them until the reveal.
  EXPECT_EQ(rating_commit_content(std::string(64, 'c'), "", "", now, kSubject),
            R"({"commit":")" + std::string(64, 'c') + R"(","note":"","order":"","revealAfter":1800000000,"subject":")" +
                kSubject + R"(","v":1})");
  PendingRow row{kSubject, "ord-1", std::string(64, 'c'), std::string(32, '5'), 4.0, "ок", 0, 0};
  // The reveal adds the two values the commit held back, rating and salt. A whole rating is
  // written as 4.0, not 4.
  EXPECT_EQ(rating_reveal_content(row), R"({"commit":")" + std::string(64, 'c') +
                                            R"(","note":"ок","order":"ord-1","rating":4.0,"salt":")" +
                                            std::string(32, '5') + R"(","subject":")" + kSubject + R"(","v":1})");
  Tags tags = rating_event_tags(kSubject);
  EXPECT_EQ(tags, (Tags{{"d", kSubject}, {"p", kSubject}, {"t", "tarnwick"}, {"client", "tarnwick-node 0.19.2"}}));

  // There are few possible ratings, so a repeated or guessable salt would let anyone find the
  // rating by trying each one against the commitment.
  std::string a = new_rating_salt(), b = new_rating_salt();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(RatingCommit, LocalCommitKeepsPendingRowAndIndexesTheCommit) {
  Node n;
  // The subject is the node's own key, and the commit must be refused before a row is stored, as
  // the single row counted below confirms.
  auto self = n.commit(pubkey_hex(n.keys), 4, "", false, std::nullopt);
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error(), "нельзя оценить самого себя");

  const int64_t now = unix_now();
  auto r = n.commit(kSubject, 4, " ord ", false, std::nullopt, now);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(n.publishes, 0);
  EXPECT_EQ(r->revealAfter, now + 172800);
  EXPECT_EQ(r->summary, "обязательство сохранено локально; раскрытие не раньше " + format_reveal_time(now + 172800));
  EXPECT_EQ(dump_compact(r->relays), "[]");
  // Nothing was mined for a local commit, but the block is still present with zero values, so its
  // shape stays the same for readers.
  EXPECT_EQ(dump_compact(to_generic(r->pow)),
            R"({"attempts":0,"bits":0,"cached":false,"detectedBits":null,"miningMs":0,"note":""})");
  auto rows = read_pending_rows(n.db);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const PendingRow p = (*rows)[0];
  EXPECT_EQ(p.order_ref, "ord");
  EXPECT_EQ(p.note, "note");
  EXPECT_EQ(p.commitment, r->commit);
  // Recomputes the commitment from the stored row. It uses the trimmed "ord", so the order must be
  // trimmed before hashing or the later reveal would not match.
  EXPECT_EQ(rating_commitment(p.salt, "ord", kSubject, 4.0), r->commit);
  // The commit is indexed even though no relay saw it, because a reveal needs it to be verified.
  EXPECT_EQ(n.count("SELECT COUNT(*) FROM rating_commits WHERE relay = 'local'"), 1);

  // Same subject and order: replaced with a new salt; another order: a second row.
  auto again = n.commit(kSubject, 5, "ord", false, std::nullopt);
  ASSERT_TRUE(again);
  rows = read_pending_rows(n.db);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_NE((*rows)[0].salt, p.salt);
  EXPECT_EQ((*rows)[0].rating, 5.0);
  // Dated 10 seconds ahead so that it is clearly newer than the previous commit, which the
  // newest-first order below depends on.
  ASSERT_TRUE(n.commit(kSubject, 3, "other", false, std::nullopt, now + 10));
  auto listed = list_pending_ratings(n.db);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].orderRef, "other");  // newest first
  std::string json = dump_compact(to_generic(to_json(*listed)));
  // The list is meant for display, and showing the salt would give away the secret that the
  // commitment depends on.
  EXPECT_EQ(json.find("salt"), std::string::npos);
  EXPECT_NE(json.find(R"("rating":3.0)"), std::string::npos);
}

TEST(RatingReveal, NothingDueAndWaiting) {
  Node n;
  auto empty = n.reveal(unix_now());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->summary, "нет ожидающих оценок");
  // Both commits are published with a delay of 1000 seconds, so neither is due when reveal() runs
  // right after.
  ASSERT_TRUE(n.commit(kSubject, 4, "", true, 1000));
  ASSERT_TRUE(n.commit(kSubject2, 4, "", true, 1000));
  // Taken after the commits have published, so the last check sees only what the reveal run adds.
  int before = n.publishes;
  auto waiting = n.reveal(unix_now());
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->revealed, 0u);
  EXPECT_EQ(waiting->waiting, 2u);
  EXPECT_EQ(waiting->summary, "2 оценок ещё ждут срока раскрытия");
  EXPECT_EQ(n.publishes, before);
}

TEST(RatingReveal, DueRevealIsVerifiedByTheIndex) {
  Node n;
  ASSERT_TRUE(n.commit(kSubject, 4, "", false, -5));  // due at once
  auto r = n.reveal(unix_now());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->revealed, 1u);
  EXPECT_EQ(r->summary, "раскрыто оценок: 1");
  ASSERT_EQ(r->eventIds.size(), 1u);
  EXPECT_EQ(n.count("SELECT COUNT(*) FROM rating_pending"), 0);
  // A non-empty commit_id with verified set shows that the index matched the reveal to the commit
  // stored earlier.
  EXPECT_EQ(n.count("SELECT COUNT(*) FROM ratings WHERE verified = 1 AND commit_id != ''"), 1);
}

TEST(RatingReveal, FailedOrRefusedRevealsStayPendingWithTheirSalt) {
  Node n;
  ASSERT_TRUE(n.commit(kSubject, 4, "", false, -5));
  ASSERT_TRUE(n.commit(kSubject2, 2, "", false, -5));
  // Set after both commits. One failing subject must not stop the other from being revealed in the
  // same run.
  n.fail_subject = kSubject2;
  auto r = n.reveal(unix_now());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->revealed, 1u);
  EXPECT_EQ(r->eventIds.size(), 1u);
  EXPECT_EQ(r->summary, "раскрыто оценок: 1; не удалось: " + kSubject2 + ": релей недоступен");
  auto rows = read_pending_rows(n.db);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].subject, kSubject2);
  // Copied now because `rows` is read again later and the two salts are then compared.
  std::string salt = (*rows)[0].salt;

  // Every relay refuses: not revealed, the salt is kept for the next run.
  n.fail_subject.clear();
  // Publishing now returns normally but with no relay accepting, which differs from the error
  // above and must also count as a failure.
  n.accepted = 0;
  r = n.reveal(unix_now());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->revealed, 0u);
  EXPECT_TRUE(r->eventIds.empty());
  EXPECT_EQ(r->summary, "раскрыто оценок: 0; не удалось: " + kSubject2 + ": ни один релей не принял раскрытие");
  rows = read_pending_rows(n.db);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].salt, salt);
  // A reveal that no relay took must stay out of the local index as well.
  EXPECT_EQ(n.count("SELECT COUNT(*) FROM ratings WHERE subject = '" + kSubject2 + "'"), 0);

  n.accepted = 1;
  r = n.reveal(unix_now());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->revealed, 1u);
  EXPECT_EQ(n.count("SELECT COUNT(*) FROM rating_pending"), 0);
  EXPECT_EQ(n.count("SELECT COUNT(*) FROM ratings WHERE verified = 1"), 2);
}

// Unlike a reveal, a commit that no relay accepts still succeeds. Its row is kept, and the summary
// tells the user that 0 relays took it.
TEST(RatingCommit, PublishedCommitWithNoAcceptingRelayIsKept) {
  Node n;
  n.accepted = 0;
  const int64_t now = unix_now();
  auto r = n.commit(kSubject, 1, "", true, 3000000, now);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->revealAfter, now + 2592000);
  EXPECT_EQ(r->summary, "обязательство опубликовано; раскрытие не раньше " + format_reveal_time(now + 2592000) +
                            " (релеев приняло: 0)");
  EXPECT_EQ(n.count("SELECT COUNT(*) FROM rating_pending"), 1);
}

TEST(RatingCommit, OperationChecksComeBeforeTheKey) {
  Node n;
  // Cheaper settings keep the key derivation fast, since several calls below try to unlock the
  // keystore.
  KdfParams fast = kdf_params_default();
  fast.m = 8;
  fast.t = 1;
  fast.p = 1;
  auto created = keystore_create(n.dir, n.keys.secret(), "password1", "test", fast);
  ASSERT_TRUE(created) << created.error();
  // Several rows hold more than one mistake, and the expected error shows which check comes first.
  // In the first row rating, subject and password are all wrong, and the rating is reported. The
  // self-rating row has the right password, so it says nothing about the order of those two.
  struct Case {
    double rating;
    std::string subject;
    std::string password;
    std::string error;
  } cases[] = {
      {0.99, "zz", "bad", "оценка: нужно 1..5"},
      {std::nan(""), kSubject, "password1", "оценка: нужно 1..5"},
      {4, std::string(63, 'a'), "bad", "subject: нужен 64-символьный hex"},
      {4, pubkey_hex(n.keys), "password1", "нельзя оценить самого себя"},
  };
  for (const auto& c : cases) {
    auto r = create_rating_commit(n.db, n.dir, c.password, c.subject, c.rating, "", "", false, std::nullopt,
                                  std::nullopt, n.roads());
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // With valid input the wrong password is what fails, and no pending row may be left behind.
  auto wrong = create_rating_commit(n.db, n.dir, "bad", kSubject, 4, "", "", false, std::nullopt, std::nullopt,
                                    n.roads());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(n.count("SELECT COUNT(*) FROM rating_pending"), 0);

  // Nothing due: the password is not even checked.
  auto idle = reveal_due_ratings(n.db, n.dir, "bad", unix_now(), std::nullopt, n.roads());
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_EQ(idle->summary, "нет ожидающих оценок");

  // The padded capitals are normalized to kSubject. The delay of -1 on a local commit makes it due
  // at once for the next two calls.
  auto ok = create_rating_commit(n.db, n.dir, "password1", "  " + std::string(64, 'A') + " ", 5, "", "", false, std::nullopt,
                                 -1, n.roads());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->subject, kSubject);
  // Now a row is due, so the password matters. The failed unlock must leave the row in place for
  // the retry below.
  auto locked = reveal_due_ratings(n.db, n.dir, "bad", unix_now(), std::nullopt, n.roads());
  ASSERT_FALSE(locked);
  EXPECT_EQ(n.count("SELECT COUNT(*) FROM rating_pending"), 1);
  auto done = reveal_due_ratings(n.db, n.dir, "password1", unix_now(), std::nullopt, n.roads());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->revealed, 1u);
}

// One relay serves the reveal, one does not: revealed, still pending for that relay with its salt;
// the next runs send the same event there only, and once it serves it the row goes.
TEST(RatingReveal, PendingForTheRelayThatDoesNotServeItUntilItDoes) {
  Node n;
  n.listed = {"ws://a", "ws://b"};
  n.serving = {"ws://a"};
  ASSERT_TRUE(n.commit(kSubject, 4, "", false, -5));
  auto r = n.reveal(unix_now());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->revealed, 1u);
  // One accepting relay is enough for the rating to count as revealed. The relay that lacks it is
  // counted under incomplete, not failed.
  EXPECT_EQ(r->failed, 0u);
  EXPECT_EQ(r->incomplete, 1u);
  EXPECT_EQ(r->warnings, std::vector<std::string>{"релей ws://b не опубликовал раскрытие оценки " + kSubject +
                                                  ": релей ответил OK, но при чтении обратно события нет"});
  ASSERT_EQ(r->eventIds.size(), 1u);
  const std::string id = r->eventIds[0];
  EXPECT_EQ(n.count("SELECT COUNT(*) FROM rating_pending"), 1);
  EXPECT_EQ(n.count("SELECT COUNT(*) FROM ratings WHERE verified = 1"), 1);  // indexed at once
  auto rows = read_pending_rows(n.db);
  auto sent = read_sent_reveal(n.db, (*rows)[0]);
  // The outer check is for a read error, the inner one for whether a sent reveal exists for this
  // row.
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ((*sent)->relays, std::vector<std::string>{"ws://b"});

  r = n.reveal(unix_now());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->revealed, 0u);
  // The second run counts under resent, not revealed, because the rating was already revealed in
  // the first.
  EXPECT_EQ(r->resent, 1u);
  EXPECT_EQ(r->incomplete, 1u);
  EXPECT_EQ(n.publishes, 1);  // signed once
  ASSERT_EQ(n.resent.size(), 1u);
  EXPECT_EQ(n.resent[0], (std::pair<std::string, std::vector<std::string>>{id, {"ws://b"}}));

  n.serving.insert("ws://b");
  r = n.reveal(unix_now());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->resent, 1u);
  EXPECT_EQ(r->incomplete, 0u);
  EXPECT_TRUE(r->warnings.empty());
  EXPECT_EQ(r->summary, "раскрыто оценок: 0; отправлено повторно: 1");
  EXPECT_EQ(n.count("SELECT COUNT(*) FROM rating_pending"), 0);
  // The stored reveal must go together with its pending row, or it would stay behind with nothing
  // to finish it.
  EXPECT_EQ(n.count("SELECT COUNT(*) FROM rating_reveal_sent"), 0);
  EXPECT_EQ(n.publishes, 1);

  // Set again meanwhile: the reveal kept for the old commitment is not sent.
  n.serving = {"ws://a"};
  ASSERT_TRUE(n.commit(kSubject2, 3, "", false, -5));
  ASSERT_TRUE(n.reveal(unix_now()));
  EXPECT_EQ(n.count("SELECT COUNT(*) FROM rating_reveal_sent"), 1);
  // Same subject and same empty order, so the pending row is replaced and gets a new commitment.
  // The stored event reveals the old rating of 3 and must be dropped with the old row.
  ASSERT_TRUE(n.commit(kSubject2, 5, "", false, -5));
  EXPECT_EQ(n.count("SELECT COUNT(*) FROM rating_reveal_sent"), 0);
}
