/*
 * Signed kind 0 events are mapped to directory cards and stored in an in-memory database, then
 * read back with plain SQL; moderation rows, status lists and relay pruning go through the same
 * parse, store and read path. The mapping tests need no database and look at the card fields
 * directly. The index tests watch three tables that have to change together: profiles, its
 * full-text copy profiles_fts and the narrow profile_rank. Every way of writing or removing a card
 * is followed by counts or joins across them, so a row left behind in one table shows up.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cards/index.hpp"
#include "cards/text.hpp"
#include "../support/directory_fixture.hpp"

using namespace tw;
using namespace twtest;

namespace {
// The default directory serves content without an inline picture. Cases with a data URL pass a
// real directory, because the mapping writes the decoded image there.
DirectoryCard card_of(const std::string& content, const std::filesystem::path& dir = "/nonexistent") {
  Event ev = signed_event(1, 0, {{"t", "tarnwick"}}, content, 1700000000);
  return directory_card_from_event(ev, "wss://r1", dir);
}
}  // namespace

// A string is split at commas and an array is taken item by item; both ways trim the parts and
// drop the empty ones. Other JSON types give an empty list, not an error.
TEST(JsonStringList, StringsArraysAndOthers) {
  EXPECT_EQ(json_string_list(Json("IT, , финансы")), (std::vector<std::string>{"IT", "финансы"}));
  // " a " is trimmed, the number 1 and the empty string are dropped, and the second "a" stays:
  // order and duplicates are preserved.
  EXPECT_EQ(json_string_list(Json::parse(R"([" a ", 1, "", "b", "a"])")),
            (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_TRUE(json_string_list(Json(5)).empty());
  EXPECT_TRUE(json_string_list(nullptr).empty());
}

// A card counts as deleted when its tarnwick object says nothing: did and v do not count, and
// null, false, 0, blank strings and empty lists are all nothing. An empty worker object does count
// as content, unlike a null one. Without a tarnwick object, or with content that is not a JSON
// object, the answer is false, so damaged content is not taken for a deletion.
TEST(Tombstone, Rules) {
  struct Case {
    const char* content;
    bool tomb;
  };
  const Case cases[] = {
      {R"({"name":"","about":" ","location":"","tarnwick":{"did":"did:x","v":1}})", true},
      {R"({"name":"Иван","tarnwick":{"did":"did:x","v":1}})", false},
      {R"({"tarnwick":{"roles":"dev"}})", false},
      {R"({"tarnwick":{"worker":null}})", true},
      {R"({"tarnwick":{"worker":{}}})", false},
      {R"({"tarnwick":{"roles":[],"skills":"  ","remote":false,"salary":0}})", true},
      {R"({"tarnwick":{"remote":true}})", false},
      {R"({"name":"x"})", false},
      {R"(not json)", false},
      {R"([1])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(card_is_tombstone(c.content), c.tomb) << c.content;
}

// With both sections present the worker side wins the card fields, and the employer section
// survives only as JSON text in company.
TEST(CardMapping, WorkerWithEmployerAndDetails) {
  auto c = card_of(R"({"name":"Root","about":"root about","tarnwick":{"did":" did:key:z ",
    "worker":{"about":"Backend","education":"МГУ","experienceYears":5,"roles":"dev, ops","skills":["Go"," SQL "],
      "remote":true,"salary":"300k","languages":["ru","en"]},
    "employer":{"name":"ООО Ромашка","b":1,"a":2}}})");
  EXPECT_EQ(c.side, "worker");
  EXPECT_EQ(c.headline, "");  // worker without headline leaves it empty
  EXPECT_EQ(c.about, "Backend");
  // Education follows the about text after a space, while experience and languages are set off by
  // " · ". This joined text is kept apart from about, which stays "Backend".
  EXPECT_EQ(c.search_about, "Backend МГУ · стаж 5 лет · ru, en");
  EXPECT_EQ(c.roles, "dev, ops");
  EXPECT_EQ(c.skills, "Go, SQL");
  EXPECT_EQ(c.remote, 1);
  EXPECT_EQ(c.did, "did:key:z");
  // The keys went in as name, b, a and come out sorted, so the stored text does not depend on the
  // key order in the event.
  EXPECT_EQ(c.company, R"({"a":2,"b":1,"name":"ООО Ромашка"})");
  EXPECT_EQ(c.first_seen_at, 1700000000);
  EXPECT_FALSE(c.npub.empty());
  // A fractional, negative or quoted number of years is ignored, not rounded or converted, so
  // nothing is added after the about text.
  for (const char* years : {"5.5", "-2", "\"7\""}) {
    auto d = card_of(std::string(R"({"tarnwick":{"worker":{"about":"Backend","experienceYears":)") + years + "}}}");
    EXPECT_EQ(d.search_about, "Backend") << years;
  }
}

// Employer sections use other keys for the same card fields: cities fill location, industry fills
// skills, directions fill roles and salaryRange fills salary.
TEST(CardMapping, EmployerFlatAndOdd) {
  auto e = card_of(R"({"tarnwick":{"employer":{"name":"Ромашка","cities":["Москва"," Казань "],
    "industry":"IT, , финансы","directions":["backend"],"salaryRange":"от 200k","remote":"yes"}}})");
  EXPECT_EQ(e.side, "employer");
  EXPECT_EQ(e.headline, "Ромашка");
  EXPECT_EQ(e.location, "Москва, Казань");
  EXPECT_EQ(e.skills, "IT, финансы");
  EXPECT_EQ(e.roles, "backend");
  EXPECT_EQ(e.salary, "от 200k");
  // Only a JSON true would do here; the string "yes" leaves the flag at 0.
  EXPECT_EQ(e.remote, 0);

  // Fields placed directly in tarnwick, with no worker or employer section, are read as a worker.
  // The headline then comes from the root name, which a worker section without a headline does not
  // do.
  auto flat = card_of(R"({"name":"Иван","tarnwick":{"roles":"dev","remote":true}})");
  EXPECT_EQ(flat.side, "worker");
  EXPECT_EQ(flat.headline, "Иван");
  EXPECT_EQ(flat.roles, "dev");

  // A null worker section is neither a worker nor the flat form: side stays empty, yet the root
  // name still becomes the headline.
  auto odd = card_of(R"({"name":"Иван","tarnwick":{"worker":null}})");
  EXPECT_EQ(odd.side, "");
  EXPECT_EQ(odd.company, "");
  EXPECT_EQ(odd.headline, "Иван");

  // Content that does not parse still gives a card, with empty fields, since the mapping has no
  // error result.
  auto notjson = card_of("плохой контент");
  EXPECT_EQ(notjson.side, "");
  EXPECT_EQ(notjson.headline, "");
  auto no_tw = card_of(R"({"name":"A"})");
  EXPECT_EQ(no_tw.side, "worker");
}

TEST(CardMapping, Pictures) {
  TempDir dir;
  // The prefix is 20 characters long, so the link comes to exactly 65536, the longest that is
  // accepted.
  std::string link = "https://example.org/" + std::string(65536 - 20, 'a');
  ASSERT_EQ(link.size(), 65536u);
  // Spaces are trimmed before the length is measured: 65538 characters with them, 65536 without.
  // One more letter, in the next check, makes 65537 and the picture is dropped.
  EXPECT_EQ(card_of(R"({"picture":" )" + link + R"( "})", dir.path).picture, link);
  EXPECT_EQ(card_of(R"({"picture":")" + link + R"(a"})", dir.path).picture, "");
  EXPECT_EQ(card_of(R"({"picture":"ftp://x.org/a.png"})", dir.path).picture, "");
  // An inline image is replaced by a reference that starts with "cache:" and ends with the media
  // type; ":image/png" is its last 10 characters.
  auto c = card_of(R"({"picture":"data:image/png;base64,AA=="})", dir.path);
  EXPECT_EQ(c.picture.rfind("cache:", 0), 0u);
  EXPECT_EQ(c.picture.substr(c.picture.size() - 10), ":image/png");
  // Broken base64 costs the card its picture only; the mapping itself goes on.
  EXPECT_EQ(card_of(R"({"picture":"data:image/png;base64,!!!"})", dir.path).picture, "");
}

// The narrow ranking rows are exactly the projection of the card rows, whatever wrote them.
int64_t rank_rows_astray(Db& db) {
  // The two lists differ in the first column alone: id in profile_rank has to equal the rowid of
  // the card in profiles. Keep the order the same in both, as EXCEPT compares by position.
  const char* cols = "id, pubkey, side, remote, location, rating, rating_count, first_seen_at, created_at";
  const char* proj = "rowid, pubkey, side, remote, location, rating, rating_count, first_seen_at, created_at";
  // EXCEPT finds only rows missing from its right side, so it runs in both directions and the
  // counts are added. It also ignores duplicates, which is why callers count the rows of
  // profile_rank separately.
  return scalar(db, fmt::format("SELECT (SELECT COUNT(*) FROM (SELECT {0} FROM profile_rank EXCEPT SELECT {1} FROM "
                                "profiles)) + (SELECT COUNT(*) FROM (SELECT {1} FROM profiles EXCEPT SELECT {0} FROM "
                                "profile_rank))",
                                cols, proj));
}

// One author's second event must update the existing row, not add another, and must leave alone
// what did not come from the event.
TEST(Index, StoreReplaceKeepsFirstSeenAndRating) {
  Db db = memory_db();
  Event v1 = signed_event(1, 0, {}, R"({"name":"Ёжик","tarnwick":{"roles":"dev"}})", 2000);
  ASSERT_TRUE(store_directory_card(db, directory_card_from_event(v1, "wss://a", "/nonexistent")));
  // Ratings are set by SQL behind the store's back. The later rank check therefore also proves
  // that a direct UPDATE of profiles reaches profile_rank.
  ASSERT_TRUE(db.exec("UPDATE profiles SET rating = 4.0, rating_count = 3"));
  // This event is older than the stored one, 1000 against 2000, and still replaces the headline:
  // storing does not compare times. first_seen_at ends at 1000, the smaller of the two.
  Event v2 = signed_event(1, 0, {}, R"({"name":"Ёлка","tarnwick":{"roles":"ops"}})", 1000);
  ASSERT_TRUE(store_directory_card(db, directory_card_from_event(v2, "wss://b", "/nonexistent")));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM profiles"), 1);
  EXPECT_EQ(scalar(db, "SELECT first_seen_at FROM profiles"), 1000);
  EXPECT_EQ(text_of(db, "SELECT headline FROM profiles"), "Ёлка");
  EXPECT_EQ(scalar(db, "SELECT rating_count FROM profiles"), 3);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM profiles_fts"), 1);
  // The full-text row is folded: both spellings find it.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM profiles_fts WHERE profiles_fts MATCH '\"елка\"'"), 1);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM profile_rank"), 1);
  EXPECT_EQ(rank_rows_astray(db), 0);
  Event other = signed_event(2, 0, {}, R"({"name":"B","tarnwick":{"side":"employer"}})", 3000);
  ASSERT_TRUE(store_directory_card(db, directory_card_from_event(other, "wss://a", "/nonexistent")));
  // A null relay means the card goes whichever relay it came from. Only the second author's rank
  // row may remain.
  ASSERT_TRUE(delete_directory_card(db, v1.pubkey, nullptr));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM profile_rank"), 1);
  EXPECT_EQ(rank_rows_astray(db), 0);
}

// The full-text table is dropped so that storing fails partway. No row may remain in profiles or
// profile_rank, or the card would be listed while text search could not find it.
TEST(Index, CardRowAndFullTextRowChangeTogether) {
  Db db = memory_db();
  ASSERT_TRUE(db.exec("DROP TABLE profiles_fts"));  // the full-text write now fails
  Event v1 = signed_event(1, 0, {}, R"({"name":"A"})", 100);
  EXPECT_FALSE(store_directory_card(db, directory_card_from_event(v1, "wss://a", "/nonexistent")));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM profiles"), 0);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM profile_rank"), 0);
}

TEST(Index, TombstoneKeepsGreatestDeletion) {
  Db db = memory_db();
  Event card = signed_event(1, 0, {}, R"({"name":"A"})", 50);
  ASSERT_TRUE(store_directory_card(db, directory_card_from_event(card, "wss://a", "/nonexistent")));
  Event t200 = signed_event(1, 0, {}, R"({"tarnwick":{}})", 200);
  Event t100 = signed_event(1, 0, {}, R"({"tarnwick":{"v":1}})", 100);
  ASSERT_TRUE(record_card_tombstone(db, t200, "wss://a"));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM profiles"), 0);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM profiles_fts"), 0);
  // The older deletion arrives last. It is accepted without an error but changes nothing: time,
  // event id and relay all stay those of the deletion at 200, not a mix of both events.
  ASSERT_TRUE(record_card_tombstone(db, t100, "wss://b"));
  EXPECT_EQ(scalar(db, "SELECT deleted_at FROM deleted_cards"), 200);
  EXPECT_EQ(text_of(db, "SELECT event_id FROM deleted_cards"), t200.id);
  EXPECT_EQ(text_of(db, "SELECT relay FROM deleted_cards"), "wss://a");
}

// A full-text row shares the rowid of its card, which is how the two are joined. Deleting,
// refusing to delete and migrating must all keep that pairing.
TEST(Index, FullTextRowFollowsItsCardByRowid) {
  Db db = memory_db();
  for (uint8_t n = 1; n <= 3; ++n) {
    Event ev = signed_event(n, 0, {}, R"({"name":"Повар","tarnwick":{"roles":"dev"}})", 100 + n);
    ASSERT_TRUE(store_directory_card(db, directory_card_from_event(ev, "wss://a", "/nonexistent")));
  }
  // Counts full-text rows whose rowid leads to no card or to another author's card. The LEFT JOIN
  // keeps orphans with a NULL key, and IS NOT treats NULL as different; with <> the comparison
  // would be NULL and orphans would go uncounted.
  const char* unkeyed =
      "SELECT COUNT(*) FROM profiles_fts f LEFT JOIN profiles p ON p.rowid = f.rowid "
      "WHERE p.pubkey IS NOT f.pubkey";
  EXPECT_EQ(scalar(db, unkeyed), 0);
  ASSERT_TRUE(*delete_directory_card(db, pub(2), nullptr));
  // Deleting again is not an error: the call succeeds and the value inside is false, because no
  // row was there.
  EXPECT_FALSE(*delete_directory_card(db, pub(2), nullptr));
  const std::string other = "wss://other";
  EXPECT_FALSE(*delete_directory_card(db, pub(3), &other));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM profiles_fts"), 2);
  EXPECT_EQ(scalar(db, unkeyed), 0);

  // Rows written before they were keyed (any rowid, a stale duplicate) are renumbered
  // once when the schema is next checked; the newest row of a card wins.
  ASSERT_TRUE(db.exec("DELETE FROM profiles_fts; DELETE FROM meta WHERE key = 'profiles_fts_keyed'"));
  ASSERT_TRUE(db_exec(db, "INSERT INTO profiles_fts(rowid, pubkey, headline) VALUES (77, ?1, 'старое')", pub(1)));
  ASSERT_TRUE(db_exec(db, "INSERT INTO profiles_fts(rowid, pubkey, headline) VALUES (78, ?1, 'новое')", pub(1)));
  ASSERT_TRUE(db_exec(db, "INSERT INTO profiles_fts(rowid, pubkey, headline) VALUES (90, ?1, 'x')", pub(3)));
  // No card exists for this key. Of the four rows put in, this orphan and the stale row 77 must
  // go, leaving one row each for authors 1 and 3.
  ASSERT_TRUE(db_exec(db, "INSERT INTO profiles_fts(rowid, pubkey, headline) VALUES (91, ?1, 'сирота')", pub(9)));
  ASSERT_TRUE(migrate_schema(db));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM profiles_fts"), 2);
  EXPECT_EQ(scalar(db, unkeyed), 0);
  EXPECT_EQ(text_of(db, "SELECT f.headline FROM profiles_fts f JOIN profiles p ON p.rowid = f.rowid "
                        "WHERE p.pubkey = '" + pub(1) + "'"),
            "новое");
  // The marker is back, so the renumbering will not run again on the next check.
  EXPECT_EQ(text_of(db, "SELECT value FROM meta WHERE key = 'profiles_fts_keyed'"), "1");
}

TEST(Moderation, Rows) {
  const std::string upper(64, 'A');
  auto ev = [](Tags tags) { return signed_event(2, 30078, std::move(tags), "", 10); };
  // The target comes from the d tag and is lower-cased, and the expiration tag becomes until.
  auto r = moderation_row_from_event(
      ev({{"d", upper}, {"action", "block"}, {"antispam", "x"}, {"expiration", "1234"}, {"reason", "спам"}}), "wss://m");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->target, std::string(64, 'a'));
  EXPECT_EQ(r->until, 1234);
  EXPECT_EQ(r->reason, "спам");
  // An unreadable expiration gives 0 and does not fall through to the expires tag, whose 99 is
  // ignored.
  auto bad_exp = moderation_row_from_event(
      ev({{"d", upper}, {"action", "warn"}, {"antispam", "x"}, {"expiration", "soon"}, {"expires", "99"}}), "m");
  ASSERT_TRUE(bad_exp);
  EXPECT_EQ(bad_exp->until, 0);
  // A d tag without a value does not block the event: the target is then taken from the p tag.
  auto via_p = moderation_row_from_event(ev({{"d"}, {"p", upper}, {"action", "mute"}, {"antispam", "1"}}), "m");
  ASSERT_TRUE(via_p);
  // Each of the four lacks one condition: the action is matched by exact case, the antispam tag is
  // required, the target must not be 65 characters long, and there has to be a target.
  EXPECT_FALSE(moderation_row_from_event(ev({{"d", upper}, {"action", "Block"}, {"antispam", "x"}}), "m"));
  EXPECT_FALSE(moderation_row_from_event(ev({{"d", upper}, {"action", "block"}}), "m"));
  EXPECT_FALSE(moderation_row_from_event(ev({{"d", upper + "0"}, {"action", "block"}, {"antispam", "x"}}), "m"));
  EXPECT_FALSE(moderation_row_from_event(ev({{"action", "block"}, {"antispam", "x"}}), "m"));

  Db db = memory_db();
  ASSERT_TRUE(store_moderation_row(db, *r));
  // The copy differs only in its action, so storing it overwrites the first row instead of adding
  // one.
  auto r2 = *r;
  r2.action = "clear";
  ASSERT_TRUE(store_moderation_row(db, r2));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM moderation"), 1);
  EXPECT_EQ(text_of(db, "SELECT action FROM moderation"), "clear");
}

TEST(StatusLists, ParseAndStore) {
  auto ev = [](std::string content, uint64_t at = 100, uint64_t kind = 30082) {
    return signed_event(3, kind, {}, std::move(content), at);
  };
  auto none = status_list_from_event(ev(R"({"length":8})"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "status-лист: нет ни bits, ни revoked");
  // The kind is checked before the content: "{}" has neither list either, but the error is about
  // the kind.
  EXPECT_EQ(status_list_from_event(ev("{}", 1, 1)).error(), "kind 1 — не status-лист (ожидается 30082)");
  EXPECT_EQ(status_list_from_event(ev("{")).error().rfind("контент: ", 0), 0u);
  // An empty revoked list is a valid list with nothing revoked, unlike a missing one. The length
  // falls back to 131072 when it is not given.
  auto empty = status_list_from_event(ev(R"({"revoked":[]})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->revoked, "");
  EXPECT_EQ(empty->length, 131072);
  auto listed = status_list_from_event(ev(R"({"revoked":"a, b,,c","length":16})"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->revoked, "a,b,c");
  EXPECT_EQ(listed->length, 16);
  auto junk = status_list_from_event(ev(R"({"bits":"###"})"));
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().rfind("status-лист bits: ", 0), 0u);

  Db db = memory_db();
  // The inner value tells whether the row was written. A list at the same time, 100, is turned
  // away and only a later one, 101, replaces it, whereas cards are replaced regardless of time.
  EXPECT_TRUE(*store_status_list(db, *listed));
  auto same_time = *status_list_from_event(ev(R"({"revoked":["z"]})"));
  EXPECT_FALSE(*store_status_list(db, same_time));
  auto newer = *status_list_from_event(ev(R"({"revoked":["z"]})", 101));
  EXPECT_TRUE(*store_status_list(db, newer));
  EXPECT_EQ(text_of(db, "SELECT revoked FROM status_lists"), "z");
}

TEST(Prune, RemovesOnlyThisRelaysMissingAuthors) {
  Db db = memory_db();
  for (uint8_t n : {1, 2, 3}) {
    Event ev = signed_event(n, 0, {}, R"({"name":"x"})", 10);
    ASSERT_TRUE(store_directory_card(db, directory_card_from_event(ev, n == 3 ? "wss://b" : "wss://a", "/x")));
  }
  auto n = prune_relay_cards(db, "wss://a", {pub(1)});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM profiles"), 2);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM profiles_fts"), 2);
  EXPECT_EQ(count_profiles(db), 2u);
}
