/*
 * Small hand-made directories are searched to pin down term building, ranking, filters, hiding,
 * moderation marks and attached qualifications. Dir holds the database and an optional fixed
 * clock: cards go in through the real store, columns are then adjusted by SQL, and find reduces
 * each hit to its headline and match mode. Hiding and statistics are checked on the same fixture,
 * as they read the same tables.
 */
#include <gtest/gtest.h>

// Queries are written with designated initializers; the other members keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "cards/hidden.hpp"
#include "cards/index.hpp"
#include "cards/qualifications.hpp"
#include "cards/search.hpp"
#include "db/meta.hpp"
#include "../support/directory_fixture.hpp"
#include "util/time.hpp"

using namespace tw;
using namespace twtest;

namespace {

struct Dir {
  Db db = memory_db();
  int64_t now = 0;  // 0: the wall clock
  // Builds the card by hand and skips the event mapping. The default time of 1000 puts
  // first_seen_at far in the past, so a card gets no newcomer bonus unless the test changes it.
  void add(uint8_t n, const std::string& headline, const std::string& about, const std::string& side = "worker",
           const std::string& location = "", bool remote = false, int64_t created = 1000) {
    DirectoryCard c;
    c.pubkey = pub(n);
    c.npub = "npub" + std::to_string(n);
    c.headline = headline;
    c.about = c.search_about = about;
    c.side = side;
    c.location = location;
    c.remote = remote ? 1 : 0;
    c.created_at = created;
    c.first_seen_at = created;
    c.event_id = "e" + std::to_string(n);
    c.updated_at = "t";
    ASSERT_TRUE(store_directory_card(db, c));
  }
  // Changes columns after storing, as for ratings. The assignments are pasted in as SQL, so text
  // values need their own quotes; only the key is bound.
  void set(uint8_t n, const std::string& assignments) {
    ASSERT_TRUE(db_exec(db, "UPDATE profiles SET " + assignments + " WHERE pubkey = ?1", pub(n)));
  }
  // Hits become "headline/mode" strings, so one comparison checks the matches, their order and
  // whether all terms were found.
  std::vector<std::string> find(SearchQuery q) {
    auto hits = search_directory_at(db, q, now ? now : unix_now());
    EXPECT_TRUE(hits) << hits.error();
    std::vector<std::string> out;
    for (auto& h : *hits) out.push_back(h.headline + "/" + h.match_mode);
    return out;
  }
  std::vector<std::string> find(const std::string& text) {
    SearchQuery q;
    q.query = text;
    return find(q);
  }
};

using V = std::vector<std::string>;

}  // namespace

// Words are lower-cased, quoted and joined with AND, and the last one gets a star so that an
// unfinished word still matches. Single characters are dropped; if nothing else is left the
// expression is empty.
TEST(FtsMatch, Terms) {
  EXPECT_EQ(build_fts_match("DevOps и .NET developer"), R"("devops" AND "net" AND "developer"*)");
  EXPECT_EQ(build_fts_match("1С-программист"), R"("1с-программист"*)");
  EXPECT_EQ(build_fts_match("a b -"), "");
  // The letter ё is folded to е, as it is in the stored full-text row, so either spelling finds
  // the card.
  EXPECT_EQ(build_fts_match("Ёлка ЁЖ"), R"("елка" AND "еж"*)");
  EXPECT_EQ(build_fts_match("ΟΔΟΣ"), R"("οδος"*)");
  EXPECT_EQ(build_fts_match("C++ C#"), R"("c++" AND "c#"*)");
  // Operators and column filters come out as quoted words, so they are searched for and not
  // obeyed. The one-character pieces x, 1, a and b disappear.
  EXPECT_EQ(build_fts_match(R"(x" OR 1=1 -- headline:* NEAR(a b) "")"),
            R"("or" AND "headline" AND "near"*)");
}

TEST(Search, PassesAndRanking) {
  Dir d;
  d.add(1, "Kubernetes инженер", "кластеры");
  d.add(2, "Terraform мастер", "облака");
  d.add(3, "Ёлочный дизайнер", "новый год");
  // No card has both words, so cards with either one are returned and marked partial.
  auto partial = d.find("Kubernetes Terraform");
  ASSERT_EQ(partial.size(), 2u);
  for (auto& h : partial) EXPECT_NE(h.find("/partial"), std::string::npos);
  // One card with both words is enough to make the partial matches disappear from the result.
  d.add(4, "Kubernetes и Terraform", "оба");
  EXPECT_EQ(d.find("Kubernetes Terraform"), (V{"Kubernetes и Terraform/full"}));
  // The star on the last term makes this a prefix search, which finds cards 1 and 4.
  EXPECT_EQ(d.find("kuber").size(), 2u);
  EXPECT_EQ(d.find("ёлочн").size(), 1u);
  EXPECT_EQ(d.find("елочный"), (V{"Ёлочный дизайнер/full"}));

  // Quality beats relevance; rating 4.0 with 3 ratings is 0.4.
  d.set(1, "rating = 4.0, rating_count = 3");
  // Quality here is a tenth of the rating: 5.0 gives 0.5 and 4.0 gives 0.4. The number of ratings
  // does not weigh in, so a single 5.0 goes before three ratings averaging 4.0.
  d.set(4, "rating = 5.0, rating_count = 1");
  auto hits = *search_directory(d.db, SearchQuery{.query = "kubernetes"});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].headline, "Kubernetes и Terraform");
  EXPECT_DOUBLE_EQ(hits[0].quality, 0.5);
  EXPECT_DOUBLE_EQ(hits[1].quality, 0.4);
  // A text match has a negative rank, which tells it apart from the plain listing below, where
  // rank is 0.
  EXPECT_LT(hits[0].rank, 0.0);

  // Listing without terms: every hit rank 0, full mode.
  auto all = *search_directory(d.db, SearchQuery{.query = "a b -"});
  ASSERT_EQ(all.size(), 4u);
  for (auto& h : all) {
    EXPECT_EQ(h.rank, 0.0);
    EXPECT_EQ(h.match_mode, "full");
  }
}

TEST(Search, NewcomerBonusWindow) {
  Dir d;
  // The same moment is used for writing first_seen_at and for searching, so ages at the very edge
  // of the window stay exact.
  const int64_t now = unix_now();
  struct Case {
    int64_t age;
    bool newcomer;
  };
  // The window runs from one day, 86400 seconds, to seven days, 604800, with both ends included.
  // Half a day is too early and eight days too late. Inside it an unrated card gets a quality of
  // 0.6.
  const Case cases[] = {{86400 * 2, true}, {43200, false}, {86400 * 8, false}, {86400, true}, {604800, true}};
  for (const auto& c : cases) {
    Dir one;
    one.add(1, "Новичок", "x");
    one.set(1, "first_seen_at = " + std::to_string(now - c.age));
    auto hits = *search_directory_at(one.db, SearchQuery{}, now);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].newcomer, c.newcomer) << c.age;
    EXPECT_DOUBLE_EQ(hits[0].quality, c.newcomer ? 0.6 : 0.0) << c.age;
  }
  d.add(1, "Старожил", "x");
  d.set(1, "first_seen_at = 0");
  EXPECT_FALSE(search_directory(d.db, SearchQuery{})->at(0).newcomer);
}

TEST(Search, FiltersLimitsAndHidden) {
  Dir d;
  d.add(1, "Работник один", "go", "worker", "Москва", true);
  d.add(2, "Работодатель", "go", "employer", "Казань");
  d.add(3, "Работник два", "go", "worker", "Санкт-Петербург 50%");
  EXPECT_EQ(d.find(SearchQuery{.side = "any"}).size(), 3u);
  EXPECT_EQ(d.find(SearchQuery{.side = ""}).size(), 3u);
  EXPECT_EQ(d.find(SearchQuery{.side = " worker "}).size(), 2u);
  // The word "any" is matched by exact case; "Any" is taken as the name of a side, which no card
  // has.
  EXPECT_EQ(d.find(SearchQuery{.side = "Any"}).size(), 0u);
  EXPECT_EQ(d.find(SearchQuery{.remote_only = true}), (V{"Работник один/full"}));
  EXPECT_EQ(d.find(SearchQuery{.location = " Моск "}).size(), 1u);
  // The location match is sensitive to case here, since LIKE in SQLite ignores case only for ASCII
  // letters.
  EXPECT_EQ(d.find(SearchQuery{.location = "москва"}).size(), 0u);
  // The percent sign acts as a wildcard, so all three cards match and not just the one that
  // contains it.
  EXPECT_EQ(d.find(SearchQuery{.location = "%"}).size(), 3u);
  EXPECT_EQ(d.find(SearchQuery{.query = "go", .limit = 0}).size(), 0u);
  EXPECT_EQ(d.find(SearchQuery{.query = "go", .limit = 1}).size(), 1u);

  std::string upper = pub(1);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  // The key is trimmed and lower-cased before it is stored; otherwise it would not match the card.
  ASSERT_TRUE(hide_card(d.db, " " + upper + " ", 3, "  не подходит "));
  EXPECT_EQ(d.find("работник").size(), 1u);
  // A search by key still returns a hidden card, and accepts upper case as well.
  EXPECT_EQ(d.find(SearchQuery{.pubkey = upper}).size(), 1u);
  // Once its time has passed the hiding has no effect, without any call to unhide the card.
  ASSERT_TRUE(db_exec(d.db, "UPDATE search_hidden SET until = ?1", unix_now() - 1));
  EXPECT_EQ(d.find("работник").size(), 2u);
}

TEST(Search, HostileQueriesNeverErr) {
  Dir d;
  d.add(1, "Инженер", "sql");
  const char* queries[] = {"\"", "\"\"", "*", "NEAR(", "a AND", "OR OR OR", "headline:x", "'; DROP TABLE profiles; --",
                           "^x", "(((", "x\" OR \"1", "## ++ ..", "\xff\xfe", "-инженер", "инженер*", "NOT инженер"};
  for (const char* q : queries) {
    // Each text goes into both free-text fields, as both reach the full-text engine. Odd input may
    // find nothing but must not come back as a syntax error.
    auto hits = search_directory(d.db, SearchQuery{.query = q, .qualification = std::string(q)});
    EXPECT_TRUE(hits) << q << ": " << hits.error();
  }
  // The minus and the star are stripped as punctuation, so the word itself still finds the card.
  EXPECT_EQ(d.find("-инженер*").size(), 1u);
  EXPECT_EQ(scalar(d.db, "SELECT COUNT(*) FROM profiles"), 1);
}

TEST(Search, ModerationAndQualifications) {
  Dir d;
  d.add(1, "Сварщик", "x");
  d.add(2, "Токарь", "x");
  // The clock is set ahead and also given to the fixture, so find and the direct calls judge
  // expiry by the same moment.
  const int64_t now = unix_now() + 1000;
  d.now = now;
  // Three operators judge one card. The warning has until 0, which means no end, so it is shown;
  // "clear" is not shown, and the block ended five seconds ago.
  ASSERT_TRUE(d.db.exec(("INSERT INTO moderation(target, operator, action, until, updated_at) VALUES "
                         "('" + pub(1) + "','op1','warn',0,'t'),('" + pub(1) + "','op2','clear',0,'t'),('" + pub(1) +
                         "','op3','block'," + std::to_string(now - 5) + ",'t')")
                            .c_str()));
  // 15 qualifications of the first author: 12 attached, valid ones first, newest first.
  for (int i = 0; i < 15; ++i) {
    // Numbers 0 to 2 have expired, number 3 ends exactly now, which already counts as expired, and
    // 4 to 14 have no end.
    int64_t valid_until = i < 3 ? now - 10 : (i == 3 ? now : 0);
    // A d tag of its own gives each event a separate slot; with a shared one they would replace
    // each other.
    Event q = signed_event(7, 30081, {{"p", pub(1)}, {"d", "s" + std::to_string(i)}},
                           R"({"type":"certificate","title":"Сварка )" + std::to_string(10 + i) +
                               R"(","issued_at":)" + std::to_string(1000 + i) +
                               R"(,"valid_until":)" + std::to_string(valid_until) + "}",
                           1000);
    ASSERT_TRUE(*store_qualification(d.db, q, "wss://q"));
  }
  auto hits = *search_directory_at(d.db, SearchQuery{.query = "сварщик"}, now);
  ASSERT_EQ(hits.size(), 1u);
  ASSERT_EQ(hits[0].moderation.size(), 1u);
  EXPECT_EQ(hits[0].moderation[0].action, "warn");
  // The eleven valid ones, from 24 down to 14, come first. The one place left goes to the newest
  // expired one, 13, and the other three are cut off.
  ASSERT_EQ(hits[0].qualifications.size(), 12u);
  EXPECT_EQ(hits[0].qualifications[0].title, "Сварка 24");
  EXPECT_FALSE(hits[0].qualifications[0].expired);
  EXPECT_EQ(hits[0].qualifications[10].title, "Сварка 14");
  EXPECT_TRUE(hits[0].qualifications[11].expired);  // valid_until == now
  EXPECT_EQ(hits[0].qualifications[11].title, "Сварка 13");

  EXPECT_EQ(d.find(SearchQuery{.qualified_only = true}).size(), 1u);
  EXPECT_EQ(d.find(SearchQuery{.trusted_issuers_only = true}).size(), 0u);
  // The issuer is looked up at search time: this insert alone changes both the filter and the
  // trusted flag, with no qualification stored again.
  ASSERT_TRUE(db_exec(d.db, "INSERT INTO trusted_issuers(pubkey, added_at) VALUES (?1, 't')", pub(7)));
  EXPECT_EQ(d.find(SearchQuery{.trusted_issuers_only = true}).size(), 1u);
  EXPECT_TRUE(search_directory_at(d.db, SearchQuery{.query = "сварщик"}, now)->at(0).qualifications[0].trusted);
  // The text has to match a qualification that is still valid. Number 24 has no end, while number
  // 12 has expired and no longer counts.
  EXPECT_EQ(d.find(SearchQuery{.qualification = std::string("сварка 24")}).size(), 1u);
  EXPECT_EQ(d.find(SearchQuery{.qualification = std::string("сварка 12")}).size(), 0u);  // expired
  EXPECT_EQ(d.find(SearchQuery{.qualification = std::string("x")}).size(), 2u);         // no filter at all
}

TEST(Hidden, ListClearAndDetails) {
  Dir d;
  d.add(1, "Первый", "x");
  const int64_t before = unix_now();
  auto h = hide_card(d.db, pub(1), 3, " причина ");
  ASSERT_TRUE(h);
  // Three days are 3 * 86400 = 259200 seconds. hide_card reads the clock itself, so the result is
  // held between readings taken before and after.
  EXPECT_GE(h->until, before + 259200);
  EXPECT_LE(h->until, unix_now() + 259200);
  EXPECT_EQ(h->headline, "Первый");
  EXPECT_EQ(h->reason, "причина");
  // Zero or fewer days means no end, stored as 0. Hiding the same key again replaces the reason.
  EXPECT_EQ(hide_card(d.db, pub(2), -5, "")->until, 0);
  EXPECT_EQ(hide_card(d.db, pub(2), 0, "снова")->reason, "снова");
  EXPECT_EQ(hide_card(d.db, std::string(63, 'a'), 1, "").error(), "ожидается 64 hex-символа pubkey");
  // This key has the right length but contains a letter that is not hex, so both conditions are
  // covered.
  EXPECT_EQ(hide_card(d.db, std::string(63, 'a') + "g", 1, "").error(), "ожидается 64 hex-символа pubkey");
  // Both rows may have been created in the same second. Moving the first into the past makes the
  // order, newest first, certain.
  ASSERT_TRUE(db_exec(d.db, "UPDATE search_hidden SET created_at = '2020-01-01T00:00:00+00:00' WHERE pubkey = ?1",
                      pub(1)));
  auto list = *list_hidden_cards(d.db);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].pubkey, pub(2));
  // A key can be hidden without having a card; its headline is then empty.
  EXPECT_EQ(list[0].headline, "");

  auto detail = read_card_raw(d.db, pub(1));
  // The outer result reports a failed read and the inner one an absent card, so both are checked
  // before use.
  ASSERT_TRUE(detail && *detail);
  EXPECT_EQ((*detail)->hit.headline, "Первый");
  EXPECT_FALSE(*read_card_raw(d.db, pub(9)));
  // The key is taken literally here: a leading space finds nothing, whereas hide_card would trim
  // it.
  EXPECT_FALSE(*read_card_raw(d.db, " " + pub(1)));

  EXPECT_FALSE(*unhide_card(d.db, pub(9)));
  std::string upper = pub(2);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_TRUE(*unhide_card(d.db, upper));
  ASSERT_TRUE(db_exec(d.db, "UPDATE search_hidden SET until = 5"));
  EXPECT_TRUE(list_hidden_cards(d.db)->empty());
  // Listing also deletes the expired rows and does not merely leave them out.
  EXPECT_EQ(scalar(d.db, "SELECT COUNT(*) FROM search_hidden"), 0);
  ASSERT_TRUE(hide_card(d.db, pub(3), 0, ""));
  ASSERT_TRUE(hide_card(d.db, pub(4), 0, ""));
  // The value is the number of rows removed. Both were hidden with 0 days and therefore had not
  // expired.
  EXPECT_EQ(*clear_hidden_cards(d.db), 2u);
  EXPECT_EQ(*clear_hidden_cards(d.db), 0u);
}

TEST(Stats, Counters) {
  Dir d;
  auto s = directory_stats(d.db);
  // Before any synchronisation lastSyncAt is null and not an empty string; afterwards it repeats
  // the text stored in meta.
  EXPECT_EQ(dump_compact(to_json(s)), R"({"profiles":0,"moderation":0,"qualifications":0,"lastSyncAt":null})");
  d.add(1, "x", "y");
  ASSERT_TRUE(meta_set(d.db, "profiles_sync_at", "2026-01-01T00:00:00+00:00"));
  s = directory_stats(d.db);
  EXPECT_EQ(s.profiles, 1u);
  EXPECT_EQ(s.last_sync_at, "2026-01-01T00:00:00+00:00");
}
