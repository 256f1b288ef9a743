// sync_directory over the scriptable relay: events checked on the pool are refused or kept
// exactly as verify_event says, whichever relay serves them.
#include <gtest/gtest.h>

#include "../support/directory_fixture.hpp"
#include "../support/peer_process.hpp"
#include "cards/sync.hpp"
#include "relay/connection.hpp"
#include "relay/message.hpp"

using namespace std::chrono_literals;

namespace {

// Stores the events on the relay's "/ok" store (one EVENT each, waiting for its OK).
void store(const std::string& url, const std::vector<tw::Event>& events) {
  auto c = tw::relay_connect(url, 5s);
  ASSERT_TRUE(c.ok()) << c.error();
  for (const auto& ev : events) {
    ASSERT_TRUE(tw::send_json(*c, tw::event_message(tw::event_to_value(ev))).ok());
    for (;;) {
      auto text = tw::read_relay_text(*c, tw::RelayClock::now() + 5s);
      ASSERT_TRUE(text.ok() && *text) << "no OK";
      auto m = tw::parse_relay_message(**text);
      if (m && m->name == "OK") break;
    }
  }
  tw::relay_close(*c);
}

}  // namespace

TEST(SyncOverRelay, ForgedAndGarbledEventsRefusedOnThePool) {
  tw::test::PeerProcess relay("relay.mjs");
  std::vector<tw::Event> cards;
  for (uint8_t n = 1; n <= 40; ++n)
    cards.push_back(twtest::signed_event(n, 0, {{"t", "tarnwick"}},
                                         R"({"tarnwick":{"worker":{"headline":"Карточка )" + std::to_string(n) +
                                             R"("}}})",
                                         1000 + n));
  store(relay.url("/ok"), cards);

  tw::Db db = twtest::memory_db();
  twtest::TempDir dir;
  ASSERT_TRUE(db.exec("DELETE FROM relays"));
  // The forged copies come first: they must neither be indexed nor keep the valid ones out.
  for (const char* path : {"/badsig", "/garbage", "/dup", "/ok"})
    ASSERT_TRUE(tw::db_exec(db, "INSERT INTO relays(url, can_read, can_write, created_at) VALUES (?1, 1, 1, 't')",
                            relay.url(path)));
  auto rep = tw::sync_directory(db, dir.path);
  ASSERT_TRUE(rep) << rep.error();
  ASSERT_EQ(rep->relays.size(), 4u);
  const uint64_t want_profiles[] = {0, 40, 40, 40};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(rep->relays[i].profiles, want_profiles[i]) << rep->relays[i].url;
    EXPECT_FALSE(rep->relays[i].error) << rep->relays[i].url;
  }
  EXPECT_EQ(rep->profiles_updated, 40u);
  EXPECT_EQ(rep->profiles_total, 40u);
  EXPECT_EQ(twtest::scalar(db, "SELECT COUNT(*) FROM profiles_fts"), 40);
}

// A relay that sends what it has and never EOSE did not answer: its reads end at their deadline,
// the cards that came are stored, and the relay is named with the requests and the time-out; a
// relay that answers every request whole is not.
TEST(SyncOverRelay, ReadCutByItsDeadlineIsNoAnswer) {
  tw::test::PeerProcess relay("relay.mjs");
  std::vector<tw::Event> cards;
  for (uint8_t n = 1; n <= 4; ++n)
    cards.push_back(twtest::signed_event(n, 0, {{"t", "tarnwick"}}, R"({"tarnwick":{"worker":{"headline":"К"}}})",
                                         2000 + n));
  store(relay.url("/ok"), cards);

  tw::Db db = twtest::memory_db();
  twtest::TempDir dir;
  ASSERT_TRUE(db.exec("DELETE FROM relays"));
  for (const char* path : {"/noeose", "/ok", "/closed"})
    ASSERT_TRUE(tw::db_exec(db, "INSERT INTO relays(url, can_read, can_write, created_at) VALUES (?1, 1, 1, 't')",
                            relay.url(path)));
  auto rep = tw::sync_directory_with(
      db, dir.path, [](const std::string& url) { return tw::fetch_directory_events(url, nullptr, 300ms); });
  ASSERT_TRUE(rep) << rep.error();
  ASSERT_EQ(rep->relays.size(), 3u);
  const auto& cut = rep->relays[0];
  EXPECT_EQ(cut.profiles, 4u);
  ASSERT_TRUE(cut.error);
  for (const char* part : {"не ответил на запросы", "карточки: таймаут чтения 300 мс: релей не прислал EOSE",
                           "оценки: таймаут чтения 300 мс"})
    EXPECT_NE(cut.error->find(part), std::string::npos) << part << " in " << *cut.error;
  EXPECT_FALSE(rep->relays[1].error) << *rep->relays[1].error;
  const auto& closed = rep->relays[2];
  ASSERT_TRUE(closed.error);
  EXPECT_NE(closed.error->find("карточки: релей закрыл подписку до EOSE: blocked: нет доступа"), std::string::npos)
      << *closed.error;
  EXPECT_EQ(tw::to_json(cut)["error"], *cut.error);
  EXPECT_TRUE(tw::to_json(rep->relays[1])["error"].is_null());
  EXPECT_TRUE(tw::to_json(cut)["warning"].is_null());
  EXPECT_NE(rep->summary.find("релеев: 1 из 3"), std::string::npos) << rep->summary;
  EXPECT_EQ(twtest::scalar(db, "SELECT COUNT(*) FROM profiles"), 4);
}
