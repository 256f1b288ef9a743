/*
 * Drives the relay commands of a desktop node through their text interface and checks both the
 * parsed answers and the exact error payloads. A test builds its own node, which starts with
 * seeded relays, and usually clears them before it adds addresses of its own. Changing commands
 * answer with the whole relay list, so the tests read their effect from that answer or from a
 * later relays_list. Where relay_add would refuse a row, or a stored value has to be preset, the
 * database is written directly, past the command checks.
 */
#include <gtest/gtest.h>

#include "../support/hanging_resolver.hpp"
#include "../support/loopback_socket.hpp"

#include "db/meta.hpp"
#include "node_fixture.hpp"

using tw::Json;
using twtest::DesktopNode;

namespace {

// Removes the seeded relays so nothing here reaches beyond loopback.
void clear_relays(DesktopNode& n) {
  // A failed ASSERT returns from this helper only, so the calling test would go on with the
  // remaining rows still present.
  for (const auto& r : n.call("relays_list").json()) ASSERT_TRUE(n.call("relay_remove", {{"id", r["id"]}}).ok);
}

// Returns the full list after the addition, not just the new row. A null lane is still sent as a
// key and ends up as "public". On refusal the result is an empty array, so the size checks that
// follow fail as well.
Json add(DesktopNode& n, const std::string& url, Json lane = nullptr) {
  auto r = n.call("relay_add", {{"url", url}, {"lane", lane}});
  EXPECT_TRUE(r.ok) << url << ": " << r.payload;
  return r.ok ? r.json() : Json::array();
}

}  // namespace

TEST(RelayCommands, ListAddRemoveLaneToggle) {
  DesktopNode n;
  auto seeded = n.call("relays_list", {{"unrelated", 1}});
  ASSERT_TRUE(seeded.ok) << seeded.payload;
  // The extra argument must be ignored rather than refused.
  ASSERT_EQ(seeded.json().size(), 5u);
  // Compared as raw text, because looking members up by key in parsed JSON would not reveal their
  // order.
  EXPECT_EQ(seeded.payload.find(R"([{"id":1,"url":")"), 0u) << seeded.payload;  // declared member order
  clear_relays(n);
  EXPECT_EQ(n.call("relays_list").payload, "[]");

  Json list = add(n, "  wss://relay.example/  ");
  ASSERT_EQ(list.size(), 1u);
  const Json first = list[0];
  EXPECT_EQ(first["url"], "wss://relay.example/");
  EXPECT_EQ(first["lane"], "public");
  EXPECT_EQ(first["status"], "unknown");
  EXPECT_TRUE(first["latencyMs"].is_null());
  EXPECT_TRUE(first["read"] && first["write"]);

  // The bare scheme passes although it names no host. The new row is read with back() because rows
  // are listed in the order they were added.
  EXPECT_EQ(add(n, "wss://", "private").back()["lane"], "private");
  EXPECT_EQ(add(n, "wss://RELAY.example/").size(), 3u);  // other letter case: another relay

  // Messages are compared in full, so wording and hidden parts count too. The row with both a bad
  // URL and a bad lane expects the URL message, which fixes the order of the two checks. The port
  // cases need a range check before any narrowing: cut to 16 bits, 355933 would become 28253 and
  // 65536 would become 0.
  struct Bad {
    Json args;
    const char* want;
  } bad[] = {
      {{{"url", "WSS://relay.example"}}, "URL должен начинаться с wss:// или ws://"},
      {{{"url", "http://relay.example"}}, "URL должен начинаться с wss:// или ws://"},
      {{{"url", "ws:/"}}, "URL должен начинаться с wss:// или ws://"},
      {{{"url", "wss://x"}, {"lane", "Private"}}, "lane должен быть public или private"},
      {{{"url", "bad"}, {"lane", "bad"}}, "URL должен начинаться с wss:// или ws://"},
      {{{"url", "wss://relay.example/"}}, "Такой релей уже добавлен"},
      {{{"url", "wss://relay.example:355933"}},
       "адрес релея «wss://relay.example:355933» не разобран: порт 355933 вне диапазона 1–65535"},
      {{{"url", "ws://relay.example:65536/"}},
       "адрес релея «ws://relay.example:65536/» не разобран: порт 65536 вне диапазона 1–65535"},
      {{{"url", "wss://relay example"}},
       "адрес релея «wss://relay example» не разобран: ожидается вид wss://хост[:порт][/путь] без пробелов"},
      // No host: only the scheme alone is let in.
      {{{"url", "ws://:7000/"}}, "адрес релея «ws://:7000/» не разобран: в URL релея нет хоста"},
      {{{"url", "ws://user@:7000/"}}, "адрес релея «ws://***@:7000/» не разобран: в URL релея нет хоста"},
      {{{"url", "wss:///relay"}}, "адрес релея «wss:///relay» не разобран: в URL релея нет хоста"},
      // An "@" in the path without user information in front: all up to it may be a password.
      {{{"url", "ws://127.0.0.1:1/a@b"}},
       "адрес релея «ws://127.0.0.1:***@b» не разобран: имя или пароль в адресе содержат «/», «?», «#» или «@» (или "
       "«@» стоит в пути) — запишите эти знаки %-кодами: %2F, %3F, %23, %40"},
      {{{"lane", "public"}},
       "invalid args `url` for command `relay_add`: command relay_add missing required key url"},
  };
  for (const auto& b : bad) {
    auto r = n.call("relay_add", b.args);
    EXPECT_FALSE(r.ok) << b.args.dump();
    EXPECT_EQ(r.payload, b.want) << b.args.dump();
  }
  // Still the three relays added above: no refused call may leave a row behind.
  EXPECT_EQ(n.call("relays_list").json().size(), 3u);

  const int64_t id = first["id"];
  auto lane = n.call("relay_set_lane", {{"id", id}, {"lane", "private"}});
  ASSERT_TRUE(lane.ok) << lane.payload;
  EXPECT_EQ(lane.json()[0]["lane"], "private");
  EXPECT_EQ(n.call("relay_set_lane", {{"id", id}, {"lane", "PUBLIC"}}).payload, "lane должен быть public или private");

  // The command flips the stored flag instead of taking a value, so two calls on "write" go true,
  // false, true.
  EXPECT_EQ(n.call("relay_toggle", {{"id", id}, {"field", "write"}}).json()[0]["write"], false);
  EXPECT_EQ(n.call("relay_toggle", {{"id", id}, {"field", "write"}}).json()[0]["write"], true);
  EXPECT_EQ(n.call("relay_toggle", {{"id", id}, {"field", "read"}}).json()[0]["read"], false);
  EXPECT_EQ(n.call("relay_toggle", {{"id", id}, {"field", "can_read"}}).payload,
            "Поле должно быть 'read' или 'write'");

  // An id that matches no row changes nothing.
  const std::string before = n.call("relays_list").payload;
  // The whole payload is compared, so an unmatched id, even a negative one, must answer with the
  // unchanged list and not with an error.
  EXPECT_EQ(n.call("relay_remove", {{"id", 999}}).payload, before);
  EXPECT_EQ(n.call("relay_set_lane", {{"id", -1}, {"lane", "public"}}).payload, before);
  EXPECT_EQ(n.call("relay_toggle", {{"id", 999}, {"field", "read"}}).payload, before);
  EXPECT_EQ(n.call("relay_remove", {{"id", id}}).json().size(), 2u);
}

TEST(RelayCommands, TimeoutsClampAndReadLeniently) {
  DesktopNode n;
  // The sum is the fast timeout plus twice the slow one: 4000 + 2 * 3000 = 10000.
  EXPECT_EQ(n.call("relay_timeout_get").payload,
            R"({"defaultFastMs":4000,"defaultSlowMs":3000,"fastMs":4000,"max":30000,"min":500,"slowMs":3000,"sumMs":10000})");
  // Stored text is read with surrounding spaces ignored, and text that is no number falls back to
  // the default, here 3000. The sum follows the effective values: 7000 + 2 * 3000 = 13000.
  put_meta(n, "relay_timeout_fast_ms", " 7000 ");
  put_meta(n, "relay_timeout_slow_ms", "abc");
  Json t = n.call("relay_timeout_get").json();
  EXPECT_EQ(t["fastMs"], 7000);
  EXPECT_EQ(t["slowMs"], 3000);
  EXPECT_EQ(t["sumMs"], 13000);
  // The lower bound applies on reading too, so a stored 50 is reported as 500.
  put_meta(n, "relay_timeout_slow_ms", "50");
  EXPECT_EQ(n.call("relay_timeout_get").json()["slowMs"], 500);

  // Values out of range are clamped, not refused, and the clamped numbers are what gets stored.
  // The sum becomes 500 + 2 * 30000 = 60500.
  auto set = n.call("relay_timeout_set", {{"fastMs", 100}, {"slowMs", 99999}});
  ASSERT_TRUE(set.ok) << set.payload;
  EXPECT_EQ(set.json()["fastMs"], 500);
  EXPECT_EQ(set.json()["slowMs"], 30000);
  EXPECT_EQ(set.json()["sumMs"], 60500);
  EXPECT_EQ(get_meta(n, "relay_timeout_fast_ms"), "500");
  EXPECT_EQ(get_meta(n, "relay_timeout_slow_ms"), "30000");
  // A negative number fails while the arguments are read as unsigned, so it never reaches the
  // clamp that turns 100 into 500.
  EXPECT_EQ(n.call("relay_timeout_set", {{"fastMs", -1}, {"slowMs", 1000}}).payload,
            "invalid args `fastMs` for command `relay_timeout_set`: invalid value: integer `-1`, expected u64");
}

TEST(RelayCommands, CheckProbesLoopbackPortsOneByOne) {
  DesktopNode n;
  clear_relays(n);
  auto empty = n.call("relays_check");
  ASSERT_TRUE(empty.ok) << empty.payload;
  EXPECT_EQ(empty.payload, "[]");

  tw::test::LoopbackSocket open(true);
  tw::test::LoopbackSocket closed(false);
  add(n, "ws://127.0.0.1:" + std::to_string(open.port) + "/");
  add(n, "wss://127.0.0.1:" + std::to_string(closed.port));
  // Inserted directly because relay_add refuses an address that has a port but no host.
  sql(n, "INSERT INTO relays(url, can_read, can_write, status, created_at, lane) "
         "VALUES ('wss://:443', 1, 1, 'unknown', '', 'public')");  // stored before a host was required
  add(n, "ws://localhost:" + std::to_string(open.port));
  // A probe result written earlier is replaced, latency included.
  {
    // The block ends the lock before relays_check needs the database.
    auto db = n.state->db.lock();
    // With every row preset to online and 5, the offline, unknown and null results below can only
    // come from the check itself.
    ASSERT_TRUE(tw::db_exec(**db, "UPDATE relays SET status = 'online', latency_ms = 5"));
  }
  auto r = n.call("relays_check");
  ASSERT_TRUE(r.ok) << r.payload;
  Json list = r.json();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["status"], "online");
  EXPECT_TRUE(list[0]["latencyMs"].is_number_integer());
  EXPECT_EQ(list[1]["status"], "offline");
  EXPECT_TRUE(list[1]["latencyMs"].is_null());
  // An address without a host has nothing to probe, so it reads "unknown" rather than "offline".
  EXPECT_EQ(list[2]["status"], "unknown");
  EXPECT_TRUE(list[2]["latencyMs"].is_null());
  EXPECT_EQ(list[3]["status"], "online");
  // The check must store its results: a plain listing afterwards gives the same text.
  EXPECT_EQ(n.call("relays_list").payload, r.payload);
}

TEST(RelayCommands, UnreadableRowFailsTheList) {
  DesktopNode n;
  {
    // SQLite keeps a blob as a blob even in a text column, so the value is not converted on the
    // way in.
    auto db = n.state->db.lock();
    // A row with a value of the wrong storage class, as another writer could leave it.
    ASSERT_TRUE(tw::db_exec(**db, "UPDATE relays SET status = x'00' WHERE id = 1"));
  }
  // One unreadable row fails the whole command; it is not skipped.
  auto r = n.call("relays_list");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.payload.find("Invalid column type"), std::string::npos) << r.payload;
}

// The page gets relay addresses with their passwords hidden and names a row by its id, so a
// relay with a password is still switched and removed; a row stored before the address check
// refused it still lists.
TEST(RelayCommands, PageNeverSeesRelayPasswords) {
  DesktopNode n;
  clear_relays(n);
  auto added = n.call("relay_add", {{"url", "ws://op:Zq9secret@127.0.0.1:7000/"}});
  ASSERT_TRUE(added.ok) << added.payload;
  // Only the password is masked; the user name, host, port and path stay readable.
  EXPECT_EQ(added.json()[0]["url"], "ws://op:***@127.0.0.1:7000/");
  const int64_t id = added.json()[0]["id"];
  auto toggled = n.call("relay_toggle", {{"id", id}, {"field", "write"}});
  EXPECT_EQ(toggled.json()[0]["write"], false);
  // The slash inside the password would end the host part in an ordinary URL reading, leaving
  // "secret" in the path. The mask therefore has to reach up to the "@".
  auto refused = n.call("relay_add", {{"url", "ws://op:Zq9/secret@127.0.0.1:7001/"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.payload.rfind("адрес релея «ws://op:***@127.0.0.1:7001/» не разобран: ", 0), 0u) << refused.payload;
  {
    auto db = n.state->db.lock();
    ASSERT_TRUE(tw::db_exec(**db, "INSERT INTO relays(url, can_read, can_write, status, created_at, lane) "
                                  "VALUES ('ws://u:Zq9/secret@127.0.0.1:8o80', 1, 1, 'unknown', '', 'public')"));
  }
  auto listed = n.call("relays_list");
  ASSERT_TRUE(listed.ok) << listed.payload;
  EXPECT_EQ(listed.json()[1]["url"], "ws://u:***@127.0.0.1:8o80");
  // Both passwords contain "secret", after the slash where there is one, so a partly masked
  // password is caught too.
  for (const auto& r : {added, toggled, refused, listed}) EXPECT_EQ(r.payload.find("secret"), std::string::npos) << r.payload;
  EXPECT_EQ(n.call("relay_remove", {{"id", id}}).json().size(), 1u);
}

// «Проверить связь» reads every address as the connector does: the resolver hears the host and
// nothing else (no password, port or path), a Cyrillic name goes as punycode, and the three
// read "online", so the readiness rule that reads the last check finds a relay that answers.
TEST(RelayCommands, CheckAsksTheResolverForTheHostOnly) {
  DesktopNode n;
  clear_relays(n);
  tw::test::LoopbackSocket open(true);
  const std::string port = std::to_string(open.port);
  const std::string idn = "xn--e1aamgx.xn--p1ai";  // релей.рф
  tw::test::resolve_to_loopback(idn);
  add(n, "ws://user:Zq9secret@127.0.0.1:" + port + "/");
  add(n, "ws://127.0.0.1:" + port + "/путь?q=да");
  add(n, "ws://релей.рф:" + port + "/");
  // A row the reader refuses now (stored before) is never looked up.
  sql(n, "INSERT INTO relays(url, can_read, can_write, status, created_at, lane) "
         "VALUES ('ws://u:Zq9/secret@127.0.0.1:" + port + "/', 0, 0, 'unknown', '', 'public')");
  (void)tw::test::take_names_asked();
  // The names recorded so far were drained just before, so those taken after this call belong to
  // the check alone.
  auto r = n.call("relays_check");
  ASSERT_TRUE(r.ok) << r.payload;
  const auto asked = tw::test::take_names_asked();
  Json list = r.json();
  ASSERT_EQ(list.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(list[i]["status"], "online") << list[i].dump();
  // An address that cannot be read counts as offline, unlike the hostless one in the loopback
  // test, which stays unknown.
  EXPECT_EQ(list[3]["status"], "offline");
  // Without this the loop below would pass on an empty record.
  EXPECT_FALSE(asked.empty());
  // The numeric address goes through the resolver as well, so it is an accepted name beside the
  // punycode one.
  for (const auto& name : asked) EXPECT_TRUE(name == "127.0.0.1" || name == idn) << "asked: " << name;

  // The relays item must be done although one of the four rows is offline.
  auto ready = n.call("node_readiness");
  ASSERT_TRUE(ready.ok) << ready.payload;
  const Json readiness = ready.json();
  for (const auto& item : readiness["items"]) {
    if (item["id"] == "relays") {
      EXPECT_TRUE(item["done"].get<bool>()) << item.dump();
    }
  }
}
