/*
 * Runs directory sync against an in-memory database, with canned answers standing in for the
 * relays, so no network is touched. A test fills the answers by relay URL, runs the sync, then
 * checks both the returned report and the rows left in the tables. Answers and database outlive a
 * single sync within a test, so later steps build on what earlier ones stored, and their order
 * matters. Events are really signed, but the outcome of verification is handed in next to each
 * event and not worked out here.
 */
#include <gtest/gtest.h>

#include <map>

#include "cards/sync.hpp"
#include "db/meta.hpp"
#include "../support/directory_fixture.hpp"
#include "cards/ratings.hpp"

using namespace tw;
using namespace twtest;

namespace {

// Plays the network. A URL with no entry answers like a relay that could not be reached, so
// erasing an entry takes that relay down. The fetcher captures this object by pointer and looks
// the URL up when called, so it must not outlive the object, and changes to the map show in the
// next fetch. Each answer is returned as a copy.
struct Net {
  std::map<std::string, RelayDirectoryFetch> answers;
  DirectoryFetcher fetcher() {
    return [this](const std::string& url) {
      auto it = answers.find(url);
      if (it == answers.end()) {
        RelayDirectoryFetch f;
        f.card_error = "connection refused";
        return f;
      }
      return it->second;
    };
  }
};

// The flag is taken on the caller's word: an altered event can be passed as verified, and a valid
// one as not.
FetchedEvent fe(Event e, bool verified = true) { return FetchedEvent{std::move(e), verified}; }

// The headline is spliced into the JSON as it stands, so it must hold no quotes or backslashes.
// The number n picks the signing key: two cards with the same n are versions of one author's card.
Event card(uint8_t n, uint64_t at, const std::string& headline = "Карточка") {
  return signed_event(n, 0, {{"t", "tarnwick"}}, R"({"tarnwick":{"worker":{"headline":")" + headline + R"("}}})", at);
}

// Same kind and tag as a card, but its "tarnwick" object has neither a worker nor an employer
// side. Sync takes that as the author deleting the card.
Event tombstone(uint8_t n, uint64_t at) { return signed_event(n, 0, {{"t", "tarnwick"}}, R"({"tarnwick":{"v":1}})", at); }

// One database, picture directory and set of answers per test. The relays already present in a
// fresh database are deleted first, so that the report lists just the ones given here.
struct Env {
  Db db = memory_db();
  TempDir dir;
  Net net;
  explicit Env(std::vector<std::string> relays) {
    // EXPECT and not ASSERT, because a fatal gtest assertion returns from the function and cannot
    // be used in a constructor.
    EXPECT_TRUE(db.exec("DELETE FROM relays"));
    for (auto& r : relays)
      EXPECT_TRUE(db_exec(db, "INSERT INTO relays(url, can_read, can_write, created_at) VALUES (?1, 1, 1, 't')", r));
  }
  // Creates the answer on first use and marks its card list complete on each call, not just the
  // first. A test that wants a cut answer has to clear the flag after its last call here.
  RelayDirectoryFetch& relay(const std::string& url) {
    auto& f = net.answers[url];
    f.cards_complete = true;
    return f;
  }
  Result<SyncReport> sync() { return sync_directory_with(db, dir.path, net.fetcher()); }
};

}  // namespace

TEST(Sync, NoReadableRelay) {
  Env env({});
  // The picture is stored inline on purpose. The sync is going to fail, and the check at the end
  // shows that moving pictures into the cache happens before the relay list is looked at and is
  // kept despite the error.
  ASSERT_TRUE(db_exec(env.db, "INSERT INTO profiles(pubkey, updated_at, picture) VALUES ('p', 't', ?1)",
                      "data:image/png;base64,AA=="));
  auto r = env.sync();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "нет релеев с включённым чтением — добавьте на вкладке «Релеи»");
  // Inline pictures were moved first.
  EXPECT_EQ(text_of(env.db, "SELECT picture FROM profiles").rfind("cache:", 0), 0u);
}

TEST(Sync, CountsAcrossRelaysAndSummary) {
  Env env({"wss://a", "wss://b", "wss://c"});
  // The same signed event on three relays is read three times but written once. That is why the
  // per-relay counts add up to 3 while the updated count is 1.
  Event c1 = card(1, 1000);
  for (auto url : {"wss://a", "wss://b", "wss://c"}) env.relay(url).cards = {fe(c1)};
  Event forged = card(2, 1000);
  // Changing the content after signing leaves the id and signature belonging to the old text.
  // Passed as unverified, the event shows up neither in the relay's count nor in the index;
  // otherwise the total would be 2.
  forged.content = R"({"name":"подделка"})";
  env.relay("wss://a").cards.push_back(fe(forged, false));
  auto r = env.sync();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->relays.size(), 3u);
  EXPECT_EQ(r->relays[0].profiles + r->relays[1].profiles + r->relays[2].profiles, 3u);
  EXPECT_EQ(r->profiles_updated, 1u);
  EXPECT_EQ(r->profiles_total, 1u);
  EXPECT_EQ(r->summary,
            "прочитано карточек: 3 (обновлено 1, убрано удалённых 0), аттестаций модерации: 0, квалификаций: 0, "
            "status-листов: 0, оценок: 0, релеев: 3 из 3; всего в индексе: 1");
  EXPECT_TRUE(meta_get(env.db, "profiles_sync_at"));
  // A second run writes nothing again.
  auto again = env.sync();
  EXPECT_EQ(again->profiles_updated, 0u);
  // The first 40 characters end just after "pruned":0, so this pins the order of the leading keys
  // as well as their values.
  EXPECT_EQ(dump_compact(to_json(again->relays[0])).substr(0, 40), R"({"url":"wss://a","profiles":1,"pruned":0)");
}

TEST(Sync, DeletionsAndEqualTimes) {
  Env env({"wss://a", "wss://b"});
  // Tombstone at 200 for an author with no card: deleted_cards written, not counted.
  env.relay("wss://a").cards = {fe(tombstone(1, 200)), fe(card(1, 200))};
  // Both events carry time 200, so this is a tie between deletion and card, and the deletion wins
  // it. Relay b has no answer yet and counts as unreachable, which does not fail the sync.
  auto r = env.sync();
  EXPECT_EQ(r->profiles_updated, 0u);
  EXPECT_EQ(scalar(env.db, "SELECT deleted_at FROM deleted_cards"), 200);
  EXPECT_EQ(scalar(env.db, "SELECT COUNT(*) FROM profiles"), 0);
  // One second newer takes the deletion back.
  env.relay("wss://a").cards = {fe(card(1, 201, "Вернулся"))};
  r = env.sync();
  EXPECT_EQ(r->profiles_updated, 1u);
  // 201 is later than the stored deletion time of 200, so the card is indexed again and the
  // deletion record goes away.
  EXPECT_EQ(scalar(env.db, "SELECT COUNT(*) FROM deleted_cards"), 0);
  // Same created_at, another id: the later relay's version wins.
  env.relay("wss://a").cards = {fe(card(1, 300, "Из A"))};
  env.relay("wss://b").cards = {fe(card(1, 300, "Из B"))};
  r = env.sync();
  EXPECT_EQ(text_of(env.db, "SELECT headline FROM profiles"), "Из B");
  // A tombstone removes the indexed card and counts.
  env.relay("wss://a").cards = {fe(tombstone(1, 400))};
  env.relay("wss://b").cards = {};
  r = env.sync();
  EXPECT_EQ(r->profiles_updated, 1u);
  EXPECT_EQ(scalar(env.db, "SELECT COUNT(*) FROM profiles"), 0);
}

TEST(Sync, PruneOnlyAfterCompleteAnswer) {
  Env env({"wss://a"});
  env.relay("wss://a").cards = {fe(card(1, 10)), fe(card(2, 10))};
  ASSERT_TRUE(env.sync());
  ASSERT_EQ(scalar(env.db, "SELECT COUNT(*) FROM profiles"), 2);

  // Time-out or CLOSED before EOSE: nothing is pruned.
  env.relay("wss://a").cards = {fe(card(1, 10))};
  // Set through the map directly, because the call to relay() just above has marked the list
  // complete again.
  env.net.answers["wss://a"].cards_complete = false;
  auto r = env.sync();
  EXPECT_EQ(r->profiles_pruned, 0u);
  EXPECT_EQ(scalar(env.db, "SELECT COUNT(*) FROM profiles"), 2);
  // A failed card request: error reported, nothing pruned.
  env.net.answers.erase("wss://a");
  // With the entry erased the fetcher reports a refused connection. The sync as a whole still
  // returns a report, and the failure is found in the relay's own entry and in the summary.
  r = env.sync();
  EXPECT_EQ(r->relays[0].error, "connection refused");
  EXPECT_NE(r->summary.find("релеев: 0 из 1"), std::string::npos);
  EXPECT_EQ(scalar(env.db, "SELECT COUNT(*) FROM profiles"), 2);
  // A complete answer without author 2 prunes it.
  env.relay("wss://a").cards = {fe(card(1, 10))};
  r = env.sync();
  EXPECT_EQ(r->profiles_pruned, 1u);
  EXPECT_EQ(scalar(env.db, "SELECT COUNT(*) FROM profiles"), 1);
}

TEST(Sync, FullPageIsNotPruned) {
  Env env({"wss://a"});
  env.relay("wss://a").cards = {fe(card(1, 10))};
  ASSERT_TRUE(env.sync());
  // 500 entries (the request limit) may be a cut list; 499 is complete.
  for (std::size_t n : {500u, 499u}) {
    // The 500 round has to come first: author 1 must still be indexed when the 499 round is
    // expected to prune it.
    auto& f = env.relay("wss://a");
    f.cards.clear();
    // All the events come from author 2 at different times, so the limit is compared with the
    // number of events and not of authors. Author 1 is absent from both rounds and is the one that
    // can be pruned.
    for (std::size_t i = 0; i < n; ++i) f.cards.push_back(fe(card(2, 10 + i), true));
    auto r = env.sync();
    EXPECT_EQ(r->profiles_pruned, n == 500 ? 0u : 1u) << n;
  }
}

TEST(Sync, SideListsAndRatings) {
  Env env({"wss://a"});
  const std::string subj = pub(2);
  auto& f = env.relay("wss://a");
  f.cards = {fe(card(2, 1000))};
  // In each of the three side lists both events are well signed and count as read, but just one is
  // written. The second of each pair carries an action, a type or a bit string that makes no valid
  // entry.
  f.attestations = {fe(signed_event(8, 30078, {{"d", subj}, {"action", "warn"}, {"antispam", "1"}}, "", 5)),
                    fe(signed_event(8, 30078, {{"d", subj}, {"action", "nope"}}, "", 5))};
  f.qualifications = {fe(signed_event(7, 30081, {{"p", subj}}, R"({"type":"skill","title":"Сварка"})", 5)),
                      fe(signed_event(7, 30081, {{"p", subj}}, R"({"type":"diploma","title":"x"})", 5))};
  f.status_lists = {fe(signed_event(7, 30082, {}, R"({"revoked":["a"]})", 5)),
                    fe(signed_event(6, 30082, {}, R"({"bits":"###"})", 5))};
  // The reveal comes first in the list; the commit is still ingested first.
  Json rc = {{"rating", 5}, {"salt", "s"}, {"order", ""}};
  // The commitment is computed from the same salt, order, subject and rating that the reveal
  // discloses. If any of them differed, the rating could not be matched to its commit and marked
  // verified.
  Json cc = {{"commit", rating_commitment("s", "", subj, 5.0)}, {"revealAfter", 0}};
  f.ratings = {fe(signed_event(1, 30083, {{"p", subj}}, dump_compact(rc), 100)),
               fe(signed_event(1, 30084, {{"p", subj}}, dump_compact(cc), 50))};
  auto r = env.sync();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->relays[0].moderation, 2u);
  EXPECT_EQ(r->moderation_updated, 1u);
  EXPECT_EQ(r->relays[0].qualifications, 2u);
  EXPECT_EQ(r->qualifications_updated, 1u);
  EXPECT_EQ(r->relays[0].status_lists, 2u);
  EXPECT_EQ(r->status_lists_updated, 1u);
  EXPECT_EQ(r->relays[0].ratings, 2u);
  EXPECT_EQ(r->ratings_updated, 2u);
  EXPECT_EQ(scalar(env.db, "SELECT verified FROM ratings"), 1);
  EXPECT_EQ(scalar(env.db, "SELECT rating_count FROM profiles"), 1);
  // The rating kept in the profile row must equal a fresh aggregate over the ratings table, so the
  // sync has to refresh the row after taking in ratings.
  auto agg = *aggregate_subject_rating(env.db, subj, unix_now());
  auto st = *env.db.prepare("SELECT rating FROM profiles");
  ASSERT_TRUE(*st.step());
  EXPECT_DOUBLE_EQ(st.f64(0), agg.stars);
}

TEST(Sync, HostileEventsNeverBreakTheIndex) {
  Env env({"wss://a"});
  auto& f = env.relay("wss://a");
  Event future = card(3, 4102444800ull, "Из будущего");
  // 200000 base64 characters decode to about 150 KB. The picture is dropped, leaving an empty
  // column, without failing the sync.
  Event huge = signed_event(4, 0, {}, std::string(R"({"picture":"data:image/png;base64,)") +
                                          std::string(200000, 'A') + "\"}", 10);
  // The length is given explicitly because the literal starts with a zero byte; built from the
  // pointer alone, the string would be empty.
  Event binary = signed_event(5, 0, {}, std::string("\x00\xff{\"name\":\x01}", 12), 10);
  Event wrong_kind = signed_event(6, 1, {}, R"({"name":"не карточка"})", 10);
  Event overflow = card(7, 10);
  // The largest unsigned 64-bit value does not fit SQLite's signed integer column. The event is
  // passed as verified below so that it gets past that check and tests the storing itself.
  overflow.created_at = ~0ull;  // unverifiable and unstorable
  f.cards = {fe(future), fe(huge), fe(binary), fe(wrong_kind), fe(overflow, true)};
  auto r = env.sync();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(scalar(env.db, "SELECT COUNT(*) FROM profiles"), 3);
  EXPECT_EQ(text_of(env.db, "SELECT picture FROM profiles WHERE pubkey = '" + pub(4) + "'"), "");
  EXPECT_EQ(scalar(env.db, "SELECT COUNT(*) FROM profiles_fts"), 3);
}
