/*
 * Checks how published content is taken back into the local profile and company rows, how the
 * author's own events are picked and reported from relay answers, and how a deletion event is
 * shaped. A fill takes content text and an event id, and the tests then compare the result flags,
 * the Russian summary, the rows and the meta keys. State carries over between calls on one
 * database: filled rows, a stored DID and deleted marks all change what the next fill does, so the
 * order of calls matters.
 */
#include <gtest/gtest.h>

#include "actions/fill.hpp"
#include "actions/marks.hpp"
#include "actions/publish_cards.hpp"
#include "cards_test_util.hpp"

using namespace tw;
using namespace tw::testing_cards;

namespace {
// Reads the column directly. A question mark means the row is absent or the query could not be
// prepared, while empty text means the DID is NULL, so the two cases stay apart.
std::string own_did(Db& db) {
  auto st = db.prepare("SELECT did FROM profile WHERE id = 1");
  if (!st || !*st->step()) return "?";
  return st->opt_text(0).value_or("");
}
}  // namespace

TEST(CardsFill, FillsEmptyCardsAndRecordsTheBase) {
  Db db = memory_db();
  const std::string content =
      R"({"about":"","location":"","name":"Dev","tarnwick":{"did":" did:key:zA ","v":"0.2",)"
      R"("worker":{"headline":"Dev","skills":["go"]},"employer":{"name":"Acme","inn":"1234567890"}}})";
  // A row with no DID and no card texts still counts as empty, so the fill may write both the
  // worker card and the trimmed DID into it.
  ASSERT_TRUE(db.exec("INSERT INTO profile(id, did, updated_at) VALUES (1, NULL, 'x')"));
  auto r = fill_cards_from_content(db, "local", "ev1", "2026-01-01T00:00:00+00:00", content, false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->worker_filled && r->company_filled);
  EXPECT_EQ(r->summary, "заполнено из локального кэша: карточка соискателя, карточка компании");
  // The first nine digits give the weighted sum 279, and 279 mod 11 is 4, but the last digit is 0.
  EXPECT_EQ((*read_company_row(db))->inn, "");  // a bad published INN is dropped
  EXPECT_EQ(own_did(db), "did:key:zA");
  // The base keeps what was published, including the INN that the row refused, since later merges
  // compare against the published values.
  EXPECT_EQ(meta_get(db, "last_published_cards"),
            R"({"employer":{"inn":"1234567890","name":"Acme"},"worker":{"headline":"Dev","skills":["go"]}})");

  // Filled cards stay without overwrite; the DID is never replaced.
  const std::string other =
      R"({"tarnwick":{"did":"did:key:zB","worker":{"headline":"Lead"},"employer":{"name":"Beta"}}})";
  r = fill_cards_from_content(db, "relay", "ev2", "t", other, false);
  EXPECT_TRUE(r->worker_skipped && r->company_skipped);
  EXPECT_EQ(r->summary,
            "заполнено из релея: карточка соискателя уже заполнена (не перезаписана), карточка компании уже заполнена "
            "(не перезаписана)");
  // The last argument allows overwriting, so the content skipped a moment ago now replaces the
  // row.
  r = fill_cards_from_content(db, "relay", "ev2", "t", other, true);
  EXPECT_EQ((*read_profile_row(db))->headline, "Lead");
  EXPECT_EQ(own_did(db), "did:key:zA");

  // Searching backwards from position 0 tests only the start of the text, which leaves the
  // parser's own wording free to vary.
  auto bad = fill_cards_from_content(db, "relay", "ev3", "t", "{oops", false);
  EXPECT_EQ(bad.error().rfind("опубликованная карточка не разобрана как JSON: ", 0), 0u);
}

TEST(CardsFill, DeletedMarksAndOlderFormats) {
  Db db = memory_db();
  ASSERT_TRUE(record_deleted_marks(db, {"employer"}, {"ev1"}));
  const std::string both = R"({"tarnwick":{"worker":{"headline":"Dev"},"employer":{"name":"Acme"}}})";
  auto r = fill_cards_from_content(db, "local", "ev1", "t", both, false);
  EXPECT_TRUE(r->worker_filled);
  EXPECT_TRUE(r->company_skipped);
  EXPECT_FALSE(*read_company_row(db));
  EXPECT_EQ(r->summary, "заполнено из локального кэша: карточка соискателя, карточка компании удалена — не восстанавливаем");

  // A newer event that carries the marked side un-marks it.
  ASSERT_TRUE(record_deleted_marks(db, {"worker"}, {"ev1"}));
  // The marks go by what the event carries, not by what is written: the worker row was already
  // filled by the first call.
  ASSERT_TRUE(fill_cards_from_content(db, "local", "ev2", "t", both, false));
  EXPECT_FALSE(meta_get(db, "cards_deleted_sides"));
  EXPECT_FALSE(meta_get(db, "cards_deleted_events"));

  Db old = memory_db();
  // With version 0.1 and no worker object, the flat members are read instead: the top-level name
  // becomes the headline.
  r = fill_cards_from_content(old, "local", "e", "t", R"({"name":"Dev","tarnwick":{"v":"0.1","skills":"a, b"}})", false);
  EXPECT_TRUE(r->worker_filled);
  EXPECT_EQ((*read_profile_row(old))->headline, "Dev");
  EXPECT_EQ((*read_profile_row(old))->skills, "a, b");
  Db newer = memory_db();
  // With version 0.2 the top-level name alone fills no side, yet the base is still recorded, as an
  // empty object.
  r = fill_cards_from_content(newer, "local", "e", "t", R"({"name":"Dev","tarnwick":{"v":"0.2"}})", false);
  EXPECT_FALSE(r->worker_filled);
  EXPECT_EQ(r->summary, "в опубликованной карточке нет данных ни для одной из сторон");
  EXPECT_EQ(meta_get(newer, "last_published_cards"), "{}");
}

TEST(CardsFill, NewestOwnEventAndReport) {
  Db db = memory_db();
  Event a{std::string(64, 'a'), std::string(64, 'c'), 100, 0, {}, "x", ""};
  Event b = a;
  b.id = std::string(64, 'b');
  Event foreign = a;
  foreign.id = std::string(64, 'f');
  foreign.pubkey = std::string(64, 'd');
  // The foreign event is the newest by far, so it would win if the author were not compared.
  foreign.created_at = 500;
  // Equal times: the one met last wins; foreign and unverified events are skipped.
  auto best = newest_own_event({{FetchedEvent{a, true}}, {FetchedEvent{b, true}, FetchedEvent{foreign, true}}},
                               std::string(64, 'C'));
  // The key was passed as upper-case C while the events carry lower-case c, so the match must
  // ignore case.
  ASSERT_TRUE(best);
  EXPECT_EQ(best->id, b.id);

  ASSERT_TRUE(meta_set(db, "last_event_id", a.id));
  // Event a comes from two relays, first unverified and then verified. It is listed once, with the
  // relay and the verified flag of the first answer, so only b counts as a correct signature.
  std::vector<AuthorCardsReport> results = {
      {"ws://one", {FetchedEvent{b, true}, FetchedEvent{a, false}}, std::nullopt, std::nullopt},
      {"ws://two", {FetchedEvent{a, true}}, std::nullopt, std::nullopt},
      {"ws://three", {}, std::string("time-out"), std::nullopt}};
  OwnEventsReport r = own_events_report(db, a.pubkey, "npub", results);
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].id, a.id);  // equal times in ascending id order
  EXPECT_EQ(r.events[0].relay, "ws://one");
  EXPECT_FALSE(r.events[0].verified);
  EXPECT_TRUE(r.events[0].matches_last);
  EXPECT_EQ(r.summary, "прочитано событий: 2 (подписей верно: 1) с 2 из 3 релеев");
  ASSERT_EQ(r.unanswered.size(), 1u);

  // A relay whose read a deadline cut did not answer: it is named with why, what it gave kept.
  results[1].cut = "таймаут чтения 10000 мс: релей не прислал EOSE";
  r = own_events_report(db, a.pubkey, "npub", results);
  EXPECT_EQ(r.summary, "прочитано событий: 2 (подписей верно: 1) с 1 из 3 релеев");
  EXPECT_EQ(r.events.size(), 2u);
  ASSERT_EQ(r.unanswered.size(), 2u);
  EXPECT_EQ(r.unanswered[0].url, "ws://two");
  EXPECT_EQ(r.unanswered[0].error, "таймаут чтения 10000 мс: релей не прислал EOSE");
  EXPECT_EQ(to_value(r)["unanswered"][0]["url"], "ws://two");
  EXPECT_EQ(to_value(r)["warnings"], Json::array());
}

TEST(CardsWithdraw, DeletionEventShape) {
  EXPECT_EQ(deletion_reason(" ушёл с рынка "), "ушёл с рынка");
  EXPECT_EQ(deletion_reason("  "), "карточка удалена автором");
  // Each event id gets its own e tag, followed by the kind and the address. The address ends in a
  // colon because a kind 0 event has no identifier part.
  EXPECT_EQ(deletion_tags({"e1", "e2"}, "pk"),
            (Tags{{"e", "e1"}, {"e", "e2"}, {"k", "0"}, {"a", "0:pk:"}}));
}
