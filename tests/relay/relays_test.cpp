/*
 * Checks the stored relay list and the reader of relay addresses. The list tests each build their
 * own migrated and seeded TestDb, change it through the relay calls, then read it back through
 * select_relays, the meta settings or plain SQL, so no test depends on another's rows. Within a
 * test the order matters: the seeded rows are looked at before they are replaced, and snapshots of
 * the table are compared after each refused change. The address tests need no database and run
 * tables of URLs through both relay_url_check and read_relay_address.
 */
#include "relay/relays.hpp"

#include <gtest/gtest.h>

#include "db/meta.hpp"
#include "relay/address.hpp"
#include "relay_test_util.hpp"

using tw::test::TestDb;

namespace {

// Keeps the order of the rows, so comparing two results checks the order of the relays as well as
// their addresses.
std::vector<std::string> urls(const std::vector<tw::RelayRow>& rows) {
  std::vector<std::string> out;
  for (auto& r : rows) out.push_back(r.url);
  return out;
}

// Reads the table directly instead of through select_relays, so a snapshot covers both lanes
// whatever the read and write permissions are. Ordering by id makes two snapshots comparable with
// a plain ==.
std::vector<std::pair<std::string, std::string>> lanes(tw::Db& db) {
  std::vector<std::pair<std::string, std::string>> out;
  auto st = db.prepare("SELECT url, lane FROM relays ORDER BY id");
  while (*st->step()) out.emplace_back(st->text(0), st->text(1));
  return out;
}

}  // namespace

TEST(RelayList, SelectsBySeededPermissionsAndLane) {
  TestDb t;
  EXPECT_EQ(tw::select_relays(t.db, "write", std::string_view("private"))->size(), 0u);
  // Five relays can be written but only four read, so the seed holds a write-only relay; a
  // selection that ignored the field would return equal sizes.
  EXPECT_EQ(tw::select_relays(t.db, "write")->size(), 5u);
  auto read = tw::select_relays(t.db, "read");
  ASSERT_EQ(read->size(), 4u);
  EXPECT_TRUE((*read)[0].can_read && (*read)[0].can_write);
  EXPECT_EQ(*tw::readable_relays(t.db), urls(*read));
  // Another letter case restricts nothing; a field must be exact.
  EXPECT_EQ(tw::select_relays(t.db, "write", std::string_view("PRIVATE"))->size(), 5u);
  for (const char* bad : {"Write", "read ", "", "both"}) {
    auto r = tw::select_relays(t.db, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "field: write|read");
  }
}

TEST(RelayList, TimeOutsAreClampedAndLenient) {
  TestDb t;
  EXPECT_EQ(tw::relay_timeout_ms(t.db, "relay_timeout_fast_ms", 4000), 4000u);
  // Numbers out of range are clamped to 500–30000, while text that is no usable number falls back
  // to the caller's default of 4000. So "100" gives 500, but "-5" and a number too big for
  // uint64_t give 4000, not a bound. Spaces around the number and a leading plus are accepted: "
  // +700 " gives 700.
  struct Case {
    const char* stored;
    uint64_t expected;
  } cases[] = {{"100", 500}, {"99999", 30000}, {"abc", 4000}, {" +700 ", 700}, {"", 4000},
               {"+", 4000},  {"-5", 4000},     {"99999999999999999999999", 4000}};
  for (const auto& c : cases) {
    ASSERT_TRUE(tw::meta_set(t.db, "relay_timeout_fast_ms", c.stored).ok());
    EXPECT_EQ(tw::relay_timeout_ms(t.db, "relay_timeout_fast_ms", 4000), c.expected) << c.stored;
  }
  // The setter clamps before it stores and returns the pair it stored: 0 becomes 500 and 100000
  // becomes 30000, and the meta rows hold the same values as text.
  auto stored = tw::relay_timeouts_set(t.db, 0, 100000);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, (std::pair<uint64_t, uint64_t>{500, 30000}));
  EXPECT_EQ(tw::meta_get(t.db, "relay_timeout_fast_ms").value_or(""), "500");
  EXPECT_EQ(tw::meta_get(t.db, "relay_timeout_slow_ms").value_or(""), "30000");
  // The slow time may be shorter than the fast one; the pair is not reordered. The first stage
  // takes the fast time, and both later stages take the slow one with smaller limits.
  ASSERT_TRUE(tw::relay_timeouts_set(t.db, 4000, 3000).ok());
  auto stages = tw::relay_poll_stages(t.db);
  ASSERT_EQ(stages.size(), 3u);
  EXPECT_EQ(stages[0].timeout.count(), 4000);
  EXPECT_EQ(stages[0].limit, 200u);
  EXPECT_EQ(stages[1].timeout.count(), 3000);
  EXPECT_EQ(stages[1].limit, 50u);
  EXPECT_EQ(stages[2].timeout.count(), 3000);
  EXPECT_EQ(stages[2].limit, 20u);
}

TEST(RelayList, ReplaceKeepsOtherLanesAndRollsBack) {
  TestDb t;
  auto seeded = urls(*tw::select_relays(t.db, "write"));
  // A url of the public lane is refused for the private one (an address is in one lane only),
  // never passed over in silence.
  auto seeded_lanes = lanes(t.db);
  auto taken = tw::relays_replace(t.db, {"ws://p1", seeded[0], "ws://p2"}, "private");
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error(), "релей «" + seeded[0] +
                               "» уже записан в полосе public: адрес бывает только в одной полосе — уберите его "
                               "оттуда или оставьте в этом списке только адреса полосы private");
  EXPECT_EQ(lanes(t.db), seeded_lanes);
  ASSERT_TRUE(tw::relays_replace(t.db, {"ws://p1", "ws://p2"}, "private").ok());
  auto priv = tw::select_relays(t.db, "write", std::string_view("private"));
  EXPECT_EQ(urls(*priv), (std::vector<std::string>{"ws://p1", "ws://p2"}));
  EXPECT_EQ(tw::select_relays(t.db, "write", std::string_view("public"))->size(), 5u);

  // This snapshot holds the two private rows and the five public ones; the refused replacements
  // that follow must all leave it as it is.
  auto before = lanes(t.db);
  // Writing is stricter than selecting: select_relays treats an unknown lane as no restriction,
  // but here it would leave open which rows to replace, so it is an error.
  for (const char* bad : {"Public", "", "both"}) {
    auto st = tw::relays_replace(t.db, {"ws://x"}, bad);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "lane должен быть public или private");
  }
  EXPECT_EQ(lanes(t.db), before);

  // A failing insert rolls the whole replacement back.
  ASSERT_TRUE(t.db.exec("CREATE TRIGGER boom BEFORE INSERT ON relays WHEN NEW.url = 'ws://boom' "
                        "BEGIN SELECT RAISE(ABORT, 'boom'); END")
                  .ok());
  auto failed = tw::relays_replace(t.db, {"ws://a", "ws://boom"}, "public");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "boom");
  EXPECT_EQ(lanes(t.db), before);
  // An address that does not parse is refused before anything is replaced.
  auto unparsed = tw::relays_replace(t.db, {"ws://a", "wss://relay.example:355933"}, "public");
  ASSERT_FALSE(unparsed.ok());
  EXPECT_EQ(unparsed.error(), "адрес релея «wss://relay.example:355933» не разобран: порт 355933 вне диапазона 1–65535");
  EXPECT_EQ(lanes(t.db), before);
  // 65535 is the highest port allowed. The query may hold percent codes and raw Cyrillic side by
  // side.
  EXPECT_TRUE(tw::relay_url_check("ws://127.0.0.1:65535/x?y=1").ok());
  EXPECT_TRUE(tw::relay_url_check("wss://").ok());
  EXPECT_TRUE(tw::relay_url_check("ws://127.0.0.1:7000/okfalse?reason=blocked:%20нет").ok());

  // Stored as given, duplicates ignored; an empty list clears the lane.
  ASSERT_TRUE(tw::relays_replace(t.db, {" ws://a ", "ws://a", " ws://a "}, "public").ok());
  EXPECT_EQ(urls(*tw::select_relays(t.db, "write", std::string_view("public"))),
            (std::vector<std::string>{" ws://a ", "ws://a"}));
  ASSERT_TRUE(tw::relays_replace(t.db, {}, "private").ok());
  EXPECT_EQ(tw::select_relays(t.db, "read", std::string_view("private"))->size(), 0u);
}

// A shown form given back: the row of the lane asked first, any lane when that has none, and
// refused when two rows of the list searched are shown alike.
TEST(RelayList, ShownFormStandsForOneRowOfItsLane) {
  TestDb t;
  ASSERT_TRUE(tw::relays_replace(t.db, {"ws://op:a@h.example/", "ws://u:d@k.example/"}, "public").ok());
  ASSERT_TRUE(tw::relays_replace(t.db, {"ws://op:b@h.example/", "ws://u:c@g.example/"}, "private").ok());
  const std::optional<std::string_view> none;
  struct Case {
    const char* url;
    std::optional<std::string_view> lane;
    const char* want;  // the row, or the start of the refusal
  } cases[] = {
      {"ws://op:***@h.example/", "private", "ws://op:b@h.example/"},
      {" ws://op:***@h.example/ ", "public", "ws://op:a@h.example/"},
      {"ws://u:***@g.example/", "public", "ws://u:c@g.example/"},  // none in the public lane
      {"ws://op:***@h.example/", none, "адрес релея: в адресе «ws://op:***@h.example/» пароль скрыт («***»), а так "
                                       "показаны несколько сохранённых релеев — "},
      {"ws://op:***@other.example/", "private", "адрес релея: в адресе «ws://op:***@other.example/» пароль скрыт"},
      {"ws://op:new@h.example/", "private", "ws://op:new@h.example/"},
  };
  // The row found and the refusal go into one string, and only its start is compared, so a wanted
  // refusal may stop before its end. The last case has no hidden password and comes back unchanged
  // although no such row is stored.
  for (const auto& c : cases) {
    auto got = tw::relay_url_given_back(t.db, c.url, c.lane);
    const std::string text = got ? *got : got.error();
    EXPECT_EQ(text.rfind(c.want, 0), 0u) << c.url << " → " << text;
  }
}

TEST(RelayList, StatusMarks) {
  TestDb t;
  auto first = (*tw::select_relays(t.db, "write"))[0].url;
  ASSERT_TRUE(tw::relay_mark_online(t.db, first, 42).ok());
  // Marking an address that is not in the list is no error.
  ASSERT_TRUE(tw::relay_mark_online(t.db, "ws://not-listed", 1).ok());
  auto st = t.db.prepare("SELECT status, latency_ms FROM relays WHERE url = ?1");
  st->bind(1, first);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0), "online");
  EXPECT_EQ(st->i64(1), 42);
  tw::relay_mark_offline(t.db, first);
  // The statement still stands on the row it read; SQLite refuses a new binding until it is reset,
  // and the next step then sees the new status.
  st->reset();
  st->bind(1, first);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0), "offline");
}

// The check on adding a relay and the connector read an address alike: what the check takes
// comes out as the connector opens it, and what it refuses names the reason, never the password.
TEST(RelayAddress, CheckAndConnectorReadAlike) {
  struct Taken {
    const char* url;
    // The host to connect to: lower case, in punycode, without user information and without the
    // brackets of an IPv6 address.
    const char* host;
    uint16_t port;
    // Unlike the host, this keeps the IPv6 brackets, and it carries the port only when that is not
    // the scheme's default: ":7000" stays, 80 for ws and 443 for wss are left out.
    const char* host_header;
    // The path is at least "/", even before a bare query, and the fragment is dropped. Valid
    // percent codes stay as they are and a stray "%" is encoded, so "/a%zz|b%41" becomes
    // "/a%25zz%7Cb%41".
    const char* target;
  } taken[] = {
      {"ws://127.0.0.1:8080", "127.0.0.1", 8080, "127.0.0.1:8080", "/"},
      {" WSS://Relay.Example ", "relay.example", 443, "relay.example", "/"},
      {"wss://релей.рф/путь?q=да#часть", "xn--e1aamgx.xn--p1ai", 443, "xn--e1aamgx.xn--p1ai",
       "/%D0%BF%D1%83%D1%82%D1%8C?q=%D0%B4%D0%B0"},
      {"ws://user:Zq9%2Fsecret@127.0.0.1:1/p", "127.0.0.1", 1, "127.0.0.1:1", "/p"},
      // An "@" in the path behind user information and a real host and port, as the hider reads it.
      {"ws://u:pw@127.0.0.1:1/a@b", "127.0.0.1", 1, "127.0.0.1:1", "/a@b"},
      {"ws://@relay.example/?to=a@b", "relay.example", 80, "relay.example", "/?to=a@b"},
      {"ws://[::1]:7000/x", "::1", 7000, "[::1]:7000", "/x"},
      {"ws://host:?a=b", "host", 80, "host", "/?a=b"},
      {"ws://127.0.0.1:1/a%zz|b%41", "127.0.0.1", 1, "127.0.0.1:1", "/a%25zz%7Cb%41"},
      {"wss://", "", 443, "", "/"},
  };
  for (const auto& c : taken) {
    EXPECT_TRUE(tw::relay_url_check(c.url).ok()) << c.url;
    auto a = tw::read_relay_address(c.url);
    // The lines below dereference the result, so a failed read has to end the test here.
    ASSERT_TRUE(a.ok()) << c.url << ": " << a.error();
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->port, c.port) << c.url;
    EXPECT_EQ(a->host_header, c.host_header) << c.url;
    EXPECT_EQ(a->target, c.target) << c.url;
  }

  const std::string split =
      "имя или пароль в адресе содержат «/», «?», «#» или «@» (или «@» стоит в пути) — запишите эти знаки "
      "%-кодами: %2F, %3F, %23, %40";
  const std::string shape = "ожидается вид wss://хост[:порт][/путь] без пробелов";
  struct Refused {
    std::string url, shown, reason;
  } refused[] = {
      {"ws://127.0.0.1:8o80", "ws://127.0.0.1:8o80", "порт «8o80» — не число"},
      {"ws://127.0.0.1:0", "ws://127.0.0.1:0", "порт 0 вне диапазона 1–65535"},
      {"ws://127.0.0.1:99999999999999999999", "ws://127.0.0.1:99999999999999999999",
       "порт 99999999999999999999 вне диапазона 1–65535"},
      {"ws://user:Zq9/secret@127.0.0.1:1", "ws://user:***@127.0.0.1:1", split},
      {"ws://user:Zq9#secret@127.0.0.1:1", "ws://user:***@127.0.0.1:1", split},
      {"ws://user:Zq9?secret@127.0.0.1:1", "ws://user:***@127.0.0.1:1", split},
      {"ws://user:Zq9@secret@127.0.0.1:1", "ws://user:***@127.0.0.1:1", split},
      // Without user information in front, all up to an "@" in the path may be a password.
      {"ws://127.0.0.1:1/a@b", "ws://127.0.0.1:***@b", split},
      {"ws://alice.smith:1234/Sq3secret@relay.example:7000", "ws://alice.smith:***@relay.example:7000", split},
      {"ws://u:pw@relay:1/a@b", "ws://u:***@b", split},
      {"ws://op:2024 summer@127.0.0.1:1", "ws://op:***@127.0.0.1:1", shape},
      {"ws://user:Zq9\\secret@127.0.0.1:1", "ws://user:***@127.0.0.1:1", shape},
      {"ws://relay!.example", "ws://relay!.example", shape},
      {"ws://[::1", "ws://[::1", shape},
      {"ws:127.0.0.1", "ws:127.0.0.1", shape},
      {"http://relay.example", "http://relay.example", "схема http не поддержана (нужен ws:// или wss://)"},
      {"wss://релей..рф", "wss://релей..рф", "имя хоста «релей..рф» не переводится в punycode (IDNA)"},
  };
  for (const auto& c : refused) {
    auto a = tw::read_relay_address(c.url);
    ASSERT_FALSE(a.ok()) << c.url;
    EXPECT_EQ(a.error(), c.reason) << c.url;
    auto st = tw::relay_url_check(c.url);
    ASSERT_FALSE(st.ok()) << c.url;
    // The reader returns the bare reason; the check puts the masked address in front of it.
    EXPECT_EQ(st.error(), "адрес релея «" + c.shown + "» не разобран: " + c.reason) << c.url;
    // The comparison above fixes the whole text already; these searches still fail if a leaking
    // message is ever copied into the table.
    EXPECT_EQ(st.error().find("secret"), std::string::npos) << st.error();
    EXPECT_EQ(st.error().find("summer"), std::string::npos) << st.error();
  }
  // Read, but without a host: the check refuses it as the connector would, except the scheme
  // alone (a row to fill in later).
  for (const char* url : {"ws://:7000/", "ws://user:Zq9secret@:7000/", "wss:///path"}) {
    auto st = tw::relay_url_check(url);
    ASSERT_FALSE(st.ok()) << url;
    EXPECT_NE(st.error().find("в URL релея нет хоста"), std::string::npos) << st.error();
    EXPECT_EQ(st.error().find("Zq9secret"), std::string::npos) << st.error();
  }
  // The exception for a bare scheme applies after the spaces around it are trimmed; a port, a path
  // or user information without a host is refused above.
  for (const char* url : {"wss://", " ws:// "}) EXPECT_TRUE(tw::relay_url_check(url).ok()) << url;
}
