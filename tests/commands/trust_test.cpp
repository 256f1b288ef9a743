// Ratings by commit and reveal through a real relay, the trust score and the listings of
// orders and trust events.
#include <gtest/gtest.h>

#include <sstream>

#include "../support/directory_fixture.hpp"
#include "../support/peer_process.hpp"
#include "node_fixture.hpp"
#include "cards/index.hpp"
#include "relay/relays.hpp"
#include "util/time.hpp"

using tw::Json;
using twtest::DesktopNode;

namespace {

}  // namespace

TEST(TrustCommands, RatingCommitAndRevealThroughARelay) {
  tw::test::PeerProcess relay("real-relay.mjs");
  DesktopNode n;
  {
    auto db = n.state->db.lock();
    ASSERT_TRUE(tw::relays_replace(**db, {relay.url()}, "public").ok());
  }
  const std::string other = twtest::pub(7), third = twtest::pub(8);
  auto locked = n.call("rating_set", {{"subject", other}, {"rating", 5}});
  EXPECT_EQ(locked.payload, "приложение заблокировано: введите пароль keystore на экране разблокировки");
  EXPECT_EQ(n.call("rating_pending").payload, "[]");

  n.make_keystore("пароль-узла");
  auto unlocked = n.call("unlock_session", {{"password", "пароль-узла"}});
  ASSERT_TRUE(unlocked.ok) << unlocked.payload;
  const std::string own = unlocked.json()["pubkey"];
  ASSERT_TRUE(n.call("pow_bits_set", {{"bits", 4}}).ok);

  const struct {
    Json subject;
    Json rating;
    const char* error;
  } refused[] = {
      {other, 0, "оценка: нужно 1..5"},
      {other, 6, "оценка: нужно 1..5"},
      {own, 3, "нельзя оценить самого себя"},
      {"xyz", 3, "собеседник должен быть npub1… или hex (64 символа)"},
  };
  for (const auto& c : refused) {
    auto r = n.call("rating_set", {{"subject", c.subject}, {"rating", c.rating}, {"publish", false}});
    EXPECT_EQ(r.payload, c.error) << c.subject << " " << c.rating;
  }
  EXPECT_EQ(n.call("rating_reveal").json()["summary"], "нет ожидающих оценок");

  // Kept locally: nothing published, reveal in 48 hours.
  const int64_t t0 = tw::unix_now();
  auto local = n.call("rating_set", {{"subject", *tw::npub_encode(other)}, {"rating", 4.5}, {"note", "ок"},
                                     {"publish", false}});
  ASSERT_TRUE(local.ok) << local.payload;
  EXPECT_EQ(local.json()["subject"], other);
  EXPECT_EQ(local.json()["relays"], Json::array());
  EXPECT_TRUE(local.json()["pow"].is_null());
  EXPECT_EQ(local.json()["summary"].get<std::string>().rfind("обязательство сохранено локально", 0), 0u);
  const int64_t t1 = tw::unix_now();
  EXPECT_GE(local.json()["revealAfter"].get<int64_t>(), t0 + 172800);  // two days after the clock read between
  EXPECT_LE(local.json()["revealAfter"].get<int64_t>(), t1 + 172800);
  auto waiting = n.call("rating_reveal", {{"powBits", nullptr}}).json();
  EXPECT_EQ(waiting["revealed"], 0);
  EXPECT_EQ(waiting["waiting"], 1);
  EXPECT_EQ(waiting["summary"], "1 оценок ещё ждут срока раскрытия");

  // Published by default, as the window sends it.
  auto pub = n.call("rating_set", {{"subject", third}, {"rating", 5}, {"note", ""}, {"order", ""}, {"publish", true}});
  ASSERT_TRUE(pub.ok) << pub.payload;
  ASSERT_EQ(pub.json()["relays"].size(), 1u);
  EXPECT_EQ(pub.json()["relays"][0]["publishOk"], true);
  EXPECT_EQ(pub.json()["pow"]["bits"], 4);
  auto pending = n.call("rating_pending").json();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_FALSE(pending[0].contains("salt"));

  sql(n, "UPDATE rating_pending SET reveal_after = 0");
  auto revealed = n.call("rating_reveal");
  ASSERT_TRUE(revealed.ok) << revealed.payload;
  EXPECT_EQ(revealed.json()["revealed"], 2);
  EXPECT_EQ(revealed.json()["eventIds"].size(), 2u);
  EXPECT_EQ(revealed.json()["summary"], "раскрыто оценок: 2");
  EXPECT_EQ(n.call("rating_pending").payload, "[]");

  auto mine = n.call("rating_list", {{"subject", third}}).json();
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["rater"], own);
  EXPECT_EQ(mine[0]["rating"], 5.0);
  EXPECT_GT(mine[0]["weight"].get<double>(), 0.0);
  EXPECT_EQ(n.call("rating_list", {{"subject", "  "}}).json().size(), 2u);
  EXPECT_EQ(n.call("rating_list").json().size(), 2u);
  EXPECT_EQ(n.call("rating_list", {{"subject", "xyz"}}).payload, "собеседник должен быть npub1… или hex (64 символа)");
  auto summary = n.call("rating_summary", {{"subject", third}});
  ASSERT_TRUE(summary.ok) << summary.payload;
  EXPECT_EQ(summary.json()["count"], 1);
  EXPECT_EQ(summary.json()["pending"], 0);
  EXPECT_EQ(summary.json()["newcomer"], false);
  EXPECT_EQ(revealed.json()["failed"], 0);

  // A due reveal no relay takes stays waiting and is counted, so the window warns.
  ASSERT_TRUE(n.call("rating_set", {{"subject", other}, {"rating", 3}, {"note", ""}, {"publish", false}}).ok);
  sql(n, "UPDATE rating_pending SET reveal_after = 0");
  sql(n, "UPDATE relays SET url = 'ws://127.0.0.1:9'");
  auto unrevealed = n.call("rating_reveal");
  ASSERT_TRUE(unrevealed.ok) << unrevealed.payload;
  EXPECT_EQ(unrevealed.json()["revealed"], 0);
  EXPECT_EQ(unrevealed.json()["failed"], 1);
  EXPECT_EQ(n.call("rating_pending").json().size(), 1u);

  n.call("lock_session");
  EXPECT_EQ(n.call("rating_reveal").payload, "приложение заблокировано: введите пароль keystore на экране разблокировки");
}

TEST(TrustCommands, RatingSummaryOfAKeyWithoutRatings) {
  DesktopNode n;
  const int64_t now = tw::unix_now();
  // Newcomer only when first seen between one and seven days ago (defaults).
  const struct {
    int64_t first_seen_ago;
    bool newcomer;
  } cases[] = {{3600, false}, {86400 * 2, true}, {86400 * 8, false}};
  for (const auto& c : cases) {
    {
      auto db = n.state->db.lock();
      auto card = twtest::signed_event(5, 0, {{"t", "tarnwick"}}, R"({"tarnwick":{"worker":{"headline":"h"}}})", 1);
      ASSERT_TRUE(tw::store_directory_card(**db, tw::directory_card_from_event(card, "ws://r", n.state->data_dir)));
    }
    sql(n, "UPDATE profiles SET first_seen_at = " + std::to_string(now - c.first_seen_ago));
    auto s = n.call("rating_summary", {{"subject", twtest::pub(5)}}).json();
    EXPECT_EQ(s["count"], 0);
    EXPECT_EQ(s["stars"], 0.0);
    EXPECT_EQ(s["newcomer"], c.newcomer) << c.first_seen_ago;
    EXPECT_DOUBLE_EQ(s["quality"].get<double>(), c.newcomer ? 0.6 : 0.0);
  }
  EXPECT_EQ(n.call("rating_summary", {{"subject", twtest::pub(6)}}).json()["newcomer"], false);
}

TEST(TrustCommands, TrustScoreFromOrdersAndEvents) {
  const struct {
    const char* name;
    std::vector<std::string> rows;  // trust_events (kind, weight) or orders by status
    int64_t score;
    const char* level;
  } cases[] = {
      {"empty", {}, 50, "Newcomer"},
      {"negative stake", {"E stake -30"}, 20, "Newcomer"},
      {"ten lost disputes", std::vector<std::string>(10, "E dispute_lost -1"), 0, "Newcomer"},
      {"high ratings and deals",
       {"E rating 5", "E rating 4", "E verification 1", "E verification 1", "E verification 1", "E verification 1",
        "E stake 500", "O completed", "O completed", "O in_progress"},
       20 + 180 + 150 + 100 + 50, "Trusted"},
  };
  for (const auto& c : cases) {
    DesktopNode n;
    int i = 0;
    for (const auto& r : c.rows) {
      std::istringstream in(r);
      std::string type, kind, weight;
      in >> type >> kind >> weight;
      const std::string id = "'x" + std::to_string(i++) + "'";
      if (type == "E")
        sql(n, "INSERT INTO trust_events(id, subject, kind, weight, note, created_at) VALUES (" + id + ", 'me', '" +
                   kind + "', " + weight + ", '', 't')");
      else
        sql(n, "INSERT INTO orders(id, role, peer, title, status, created_at) VALUES (" + id + ", 'worker', 'p', 't', '" +
                   kind + "', 't')");
    }
    auto r = n.call("trust_snapshot");
    ASSERT_TRUE(r.ok) << r.payload;
    EXPECT_EQ(r.json()["score"], c.score) << c.name;
    EXPECT_EQ(r.json()["level"], c.level) << c.name;
    if (std::string(c.name) == "empty") {
      std::vector<double> values;
      const Json snapshot = r.json();
      for (const auto& comp : snapshot["components"]) values.push_back(comp["value"].get<double>());
      EXPECT_EQ(values, (std::vector<double>{0, 0, 0, 0, 0, 50}));
      EXPECT_EQ(r.payload.find("{\"score\":50,\"level\":\"Newcomer\",\"components\":[{\"label\":\"История сделок\","
                               "\"value\":0.0,\"max\":200.0,"),
                0u)
          << r.payload;
    }
  }
}

TEST(TrustCommands, OrdersAndTrustEventsListNewestFirstWithTheDemoFlag) {
  DesktopNode n;
  ASSERT_TRUE(n.call("demo_seed").ok);
  sql(n, "INSERT INTO orders(id, role, peer, title, status, deadline, created_at) VALUES ('real', 'worker', 'p', "
         "'Настоящий', 'draft', NULL, '2999-01-01T00:00:00+00:00')");
  auto orders = n.call("orders_list").json();
  ASSERT_EQ(orders.size(), 4u);
  EXPECT_EQ(orders[0]["id"], "real");
  EXPECT_EQ(orders[0]["demo"], false);
  EXPECT_TRUE(orders[0]["deadline"].is_null());
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(orders[i]["demo"], true);
  auto events = n.call("trust_events");
  ASSERT_TRUE(events.ok);
  ASSERT_EQ(events.json().size(), 4u);
  EXPECT_EQ(events.payload.find("[{\"id\":\"demo-trust-"), 0u);
  bool seen_rating = false;
  const Json listed = events.json();
  for (const auto& e : listed)
    if (e["kind"] == "rating") seen_rating = e["weight"] == 4.8 && e["demo"] == true;
  EXPECT_TRUE(seen_rating);
}
