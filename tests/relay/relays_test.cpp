#include "relay/relays.hpp"

#include <gtest/gtest.h>

#include "db/meta.hpp"
#include "relay_test_util.hpp"

using tw::test::TestDb;

namespace {

std::vector<std::string> urls(const std::vector<tw::RelayRow>& rows) {
  std::vector<std::string> out;
  for (auto& r : rows) out.push_back(r.url);
  return out;
}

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
  struct Case {
    const char* stored;
    uint64_t expected;
  } cases[] = {{"100", 500}, {"99999", 30000}, {"abc", 4000}, {" +700 ", 700}, {"", 4000},
               {"+", 4000},  {"-5", 4000},     {"99999999999999999999999", 4000}};
  for (const auto& c : cases) {
    ASSERT_TRUE(tw::meta_set(t.db, "relay_timeout_fast_ms", c.stored).ok());
    EXPECT_EQ(tw::relay_timeout_ms(t.db, "relay_timeout_fast_ms", 4000), c.expected) << c.stored;
  }
  auto stored = tw::relay_timeouts_set(t.db, 0, 100000);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, (std::pair<uint64_t, uint64_t>{500, 30000}));
  EXPECT_EQ(tw::meta_get(t.db, "relay_timeout_fast_ms").value_or(""), "500");
  EXPECT_EQ(tw::meta_get(t.db, "relay_timeout_slow_ms").value_or(""), "30000");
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
  // A url of the public lane stays there; the private lane gets only the others.
  ASSERT_TRUE(tw::relays_replace(t.db, {seeded[0], "ws://p1", "ws://p2"}, "private").ok());
  auto priv = tw::select_relays(t.db, "write", std::string_view("private"));
  EXPECT_EQ(urls(*priv), (std::vector<std::string>{"ws://p1", "ws://p2"}));
  EXPECT_EQ(tw::select_relays(t.db, "write", std::string_view("public"))->size(), 5u);

  auto before = lanes(t.db);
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

TEST(RelayList, StatusMarks) {
  TestDb t;
  auto first = (*tw::select_relays(t.db, "write"))[0].url;
  ASSERT_TRUE(tw::relay_mark_online(t.db, first, 42).ok());
  ASSERT_TRUE(tw::relay_mark_online(t.db, "ws://not-listed", 1).ok());
  auto st = t.db.prepare("SELECT status, latency_ms FROM relays WHERE url = ?1");
  st->bind(1, first);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0), "online");
  EXPECT_EQ(st->i64(1), 42);
  tw::relay_mark_offline(t.db, first);
  st->reset();
  st->bind(1, first);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0), "offline");
}
