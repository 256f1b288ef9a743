// Directory commands: sync from a real relay, search, details, the hidden list, counters and
// the moderation measures in force.
#include <gtest/gtest.h>

#include "../support/directory_fixture.hpp"
#include "../support/peer_process.hpp"
#include "node_fixture.hpp"
#include "relay/connection.hpp"
#include "relay/message.hpp"
#include "relay/relays.hpp"
#include "util/time.hpp"

using namespace std::chrono_literals;
using tw::Json;
using twtest::DesktopNode;

namespace {

// Publishes each event to the relay and waits for its OK.
void publish(const std::string& url, const std::vector<tw::Event>& events) {
  auto c = tw::relay_connect(url, 5s);
  ASSERT_TRUE(c.ok()) << c.error();
  for (const auto& ev : events) {
    ASSERT_TRUE(tw::send_json(*c, tw::event_message(tw::event_to_value(ev))).ok());
    // Messages other than OK are skipped, and each read gets its own five seconds, so the limit is
    // per message. With one event outstanding at a time, the OK needs no matching by id.
    for (;;) {
      auto text = tw::read_relay_text(*c, tw::RelayClock::now() + 5s);
      ASSERT_TRUE(text.ok() && *text) << "no OK";
      auto m = tw::parse_relay_message(**text);
      if (m && m->name == "OK") break;
    }
  }
  tw::relay_close(*c);
}

// The number picks the signing key, so twtest::pub(n) finds the card again, and also its age:
// built in the same second, card 1 is dated one second ago and card 3 three. The card itself
// travels as JSON text in the event's content.
tw::Event worker_card(uint8_t n, const std::string& headline, const std::string& skills) {
  Json w = {{"headline", headline}, {"skills", skills}, {"location", "Казань"}, {"remote", true}};
  Json content = {{"tarnwick", {{"worker", w}}}};
  return twtest::signed_event(n, 0, {{"t", "tarnwick"}}, tw::dump_compact(content),
                              static_cast<uint64_t>(tw::unix_now()) - n);
}

// Entries in extra override the defaults or add to them, so a call without side leaves that key
// out altogether. A failure is recorded and returns an empty array, which lets later size checks
// go on.
Json search(DesktopNode& n, Json extra = Json::object()) {
  Json args = {{"query", ""}, {"remoteOnly", false}, {"location", ""}};
  args.update(extra);
  auto r = n.call("profiles_search", args);
  EXPECT_TRUE(r.ok) << r.payload;
  return r.ok ? r.json() : Json::array();
}

}  // namespace

// A relay's failure reads in Russian in the sync report, the WebSocket client's words in brackets.
TEST(DirectoryCommands, SyncNamesRelayFailuresInRussian) {
  tw::test::PeerProcess relay("relay.mjs");
  const std::string declined = relay.url("/http-error");
  const std::string not_utf8 = relay.url("/badutf8");
  DesktopNode n;
  {
    // The guard must be gone before the sync runs: the command needs the same database lock and
    // would wait for it.
    auto db = n.state->db.lock();
    ASSERT_TRUE(tw::relays_replace(**db, {declined, not_utf8}, "public").ok());
  }
  auto sync = n.call("profiles_sync");
  // Both relays fail, yet the command succeeds: a relay's failure belongs to its own entry in the
  // report.
  ASSERT_TRUE(sync.ok) << sync.payload;
  const Json rep = sync.json();
  // The size is asserted first because indexing a const array past its end is undefined. Entries
  // come in the order the relays were listed.
  ASSERT_EQ(rep["relays"].size(), 2u) << sync.payload;
  EXPECT_EQ(rep["relays"][0]["error"], "WebSocket " + declined +
                                           ": другая сторона отклонила рукопожатие WebSocket (The WebSocket "
                                           "handshake was declined by the remote peer)");
  EXPECT_EQ(rep["relays"][1]["error"],
            "чтение: текст в кадре WebSocket не в UTF-8 (The WebSocket frame payload was not valid utf8)");
}

TEST(DirectoryCommands, SyncSearchDetailAndHiddenList) {
  tw::test::PeerProcess relay("real-relay.mjs");
  Json company = {{"tarnwick", {{"employer", {{"name", "ООО Ромашка"}, {"industry", "ИТ"}}}}}};
  publish(relay.url(), {worker_card(1, "Go-разработчик", "Go, PostgreSQL"), worker_card(2, "Аналитик", "SQL"),
                        worker_card(3, "Тестировщик", "QA"),
                        twtest::signed_event(4, 0, {{"t", "tarnwick"}}, tw::dump_compact(company), 1000)});
  DesktopNode n;
  {
    auto db = n.state->db.lock();
    ASSERT_TRUE(tw::relays_replace(**db, {relay.url()}, "public").ok());
  }
  auto sync = n.call("profiles_sync");
  ASSERT_TRUE(sync.ok) << sync.payload;
  const Json rep = sync.json();
  ASSERT_EQ(rep["relays"].size(), 1u);
  EXPECT_EQ(rep["relays"][0]["url"], relay.url());
  EXPECT_EQ(rep["relays"][0]["profiles"], 4);
  EXPECT_TRUE(rep["relays"][0]["error"].is_null());
  EXPECT_EQ(rep["profilesTotal"], 4);
  EXPECT_EQ(sync.payload.find("{\"relays\":[{\"url\":"), 0u);  // declared order
  auto stats = n.call("profiles_stats").json();
  EXPECT_EQ(stats["profiles"], 4);
  EXPECT_TRUE(stats["lastSyncAt"].is_string());

  // Side: absent means worker; exact words only; a blank qualification is no filter.
  EXPECT_EQ(search(n).size(), 3u);
  EXPECT_EQ(search(n, {{"side", "any"}}).size(), 4u);
  // The employer card has no headline of its own; the search shows the company name in that field.
  EXPECT_EQ(search(n, {{"side", "employer"}})[0]["headline"], "ООО Ромашка");
  EXPECT_EQ(search(n, {{"qualification", "   "}, {"side", nullptr}}).size(), 3u);
  EXPECT_EQ(search(n, {{"limit", 2}}).size(), 2u);
  // Part of a word in lower case is enough: postgres finds card 1 by its skills, "Go, PostgreSQL".
  const Json go = search(n, {{"query", "postgres"}});
  ASSERT_EQ(go.size(), 1u);
  EXPECT_EQ(go[0]["pubkey"], twtest::pub(1));
  EXPECT_EQ(go[0]["moderation"], Json::array());
  // These two calls bypass search(), which would record their refusal as a test failure. A wrong
  // side is answered with the accepted words, a negative limit with an invalid-argument text
  // naming the key and the command.
  auto bad = n.call("profiles_search", {{"query", ""}, {"remoteOnly", false}, {"location", ""}, {"side", "Worker"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.payload, "side: worker | employer | any");
  auto neg = n.call("profiles_search", {{"query", ""}, {"remoteOnly", false}, {"location", ""}, {"limit", -1}});
  EXPECT_FALSE(neg.ok);
  EXPECT_NE(neg.payload.find("invalid args `limit` for command `profiles_search`"), std::string::npos);

  // Hiding: the key is normalised, the card leaves the search but keeps its detail.
  std::string upper = twtest::pub(2);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto hidden = n.call("search_hide", {{"pubkey", " " + upper + " "}, {"reason", " спам "}});
  ASSERT_TRUE(hidden.ok) << hidden.payload;
  EXPECT_EQ(hidden.json()["pubkey"], twtest::pub(2));
  EXPECT_EQ(hidden.json()["headline"], "Аналитик");
  EXPECT_EQ(hidden.json()["until"], 0);
  EXPECT_EQ(hidden.json()["reason"], "спам");
  EXPECT_EQ(search(n).size(), 2u);
  auto detail = n.call("profile_detail", {{"pubkey", twtest::pub(2)}});
  ASSERT_TRUE(detail.ok) << detail.payload;
  EXPECT_EQ(detail.json()["hit"]["headline"], "Аналитик");
  // raw is a string holding the event's JSON, so it is parsed a second time.
  EXPECT_EQ(Json::parse(detail.json()["raw"].get<std::string>())["pubkey"], twtest::pub(2));
  EXPECT_EQ(n.call("profile_detail", {{"pubkey", twtest::pub(9)}}).payload, "null");

  // Card 3 exists, so it is the npub form that is refused; the single row listed below confirms
  // that this call hid nothing.
  auto npub = n.call("search_hide", {{"pubkey", *tw::npub_encode(twtest::pub(3))}});
  EXPECT_EQ(npub.payload, "ожидается 64 hex-символа pubkey");
  // Hiding again replaces the row; an expired entry disappears from the listing.
  auto again = n.call("search_hide", {{"pubkey", twtest::pub(2)}, {"days", 1}, {"reason", nullptr}});
  ASSERT_TRUE(again.ok);
  EXPECT_GT(again.json()["until"].get<int64_t>(), tw::unix_now());
  auto list = n.call("search_hidden").json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["reason"], "");
  // 5 is a time long past. 0 would not do here, as it means an entry without end, the result of
  // hiding without days.
  sql(n, "UPDATE search_hidden SET until = 5");
  EXPECT_EQ(n.call("search_hidden").payload, "[]");
  EXPECT_EQ(search(n).size(), 3u);

  // A negative number of days is accepted and leaves a row, since the first unhide below returns
  // true.
  ASSERT_TRUE(n.call("search_hide", {{"pubkey", twtest::pub(3)}, {"days", -4}}).ok);
  ASSERT_TRUE(n.call("search_hide", {{"pubkey", twtest::pub(1)}}).ok);
  EXPECT_EQ(n.call("search_unhide", {{"pubkey", twtest::pub(3)}}).payload, "true");
  EXPECT_EQ(n.call("search_unhide", {{"pubkey", twtest::pub(3)}}).payload, "false");
  // Only card 1's row is left to count: card 3 was unhidden, and card 2's expired row does not
  // count.
  EXPECT_EQ(n.call("search_hidden_clear").payload, "1");
  EXPECT_EQ(n.call("search_hidden_clear").payload, "0");
}

TEST(DirectoryCommands, ModerationListShowsMeasuresInForceLatestEndFirst) {
  DesktopNode n;
  const int64_t now = tw::unix_now();
  const std::string a = twtest::pub(1), b = twtest::pub(2);
  // Each call takes and releases the database lock, so none is held when moderation_list runs.
  auto row = [&](const std::string& target, const char* op, const char* action, int64_t until) {
    auto db = n.state->db.lock();
    ASSERT_TRUE(tw::db_exec(**db,
                            "INSERT INTO moderation(target, operator, action, reason, until, relay, event_id, "
                            "updated_at) VALUES (?1, ?2, ?3, 'r', ?4, 'ws://r', 'e', 't')",
                            target, op, action, until));
  };
  row(a, "op1", "warn", 0);
  // Ends hours ahead (the order is by end), so none passes while the test runs.
  row(a, "op2", "block", now + 100000);
  row(a, "op3", "mute", now + 50000);
  // Like the first row this one has an end of 0, so it is the clear action that keeps it off the
  // list; the next row drops out because its end is ten seconds past.
  row(b, "op1", "clear", 0);
  row(b, "op2", "throttle", now - 10);
  row("xyz", "op1", "warn", now + 10000);
  auto r = n.call("moderation_list");
  ASSERT_TRUE(r.ok) << r.payload;
  const Json items = r.json();
  // Six rows go in; clear and the expired throttle drop out. The remaining ends are now + 100000,
  // now + 50000, now + 10000 and 0, which means no end and sorts last.
  ASSERT_EQ(items.size(), 4u);
  const std::pair<std::string, std::string> want[] = {{a, "block"}, {a, "mute"}, {"xyz", "warn"}, {a, "warn"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(items[i]["target"], want[i].first) << i;
    EXPECT_EQ(items[i]["info"]["action"], want[i].second) << i;
  }
  EXPECT_EQ(items[0]["npub"], *tw::npub_encode(a));
  // xyz is no public key, so there is no npub to show; the row is still listed, with an empty
  // string.
  EXPECT_EQ(items[2]["npub"], "");
  EXPECT_EQ(r.payload.find("[{\"target\":"), 0u);
  EXPECT_NE(r.payload.find("\"info\":{\"operator\":\"op2\",\"action\":\"block\""), std::string::npos);
}
