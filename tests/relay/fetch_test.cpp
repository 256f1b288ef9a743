#include "relay/fetch.hpp"

#include <gtest/gtest.h>

#include "relay/verify_pool.hpp"
#include "relay_test_util.hpp"

using namespace std::chrono_literals;
using tw::test::PeerProcess;
using tw::test::TempDir;

namespace {

tw::Json author_filter(const std::string& author) {
  return tw::Json{{"authors", tw::Json::array({author})}, {"kinds", tw::Json::array({0})}};
}

std::vector<uint64_t> times(const std::vector<tw::FetchedEvent>& evs) {
  std::vector<uint64_t> out;
  for (auto& e : evs) out.push_back(e.event.created_at);
  return out;
}

struct ScriptedRelay {
  TempDir dir;
  std::string log = dir.file("relay.log");
  PeerProcess peer{"relay.mjs", {"--log", log}};
  std::string a = peer.info()["pubkeyA"];
  std::string b = peer.info()["pubkeyB"];
};

}  // namespace

TEST(RelayFetch, PlainFetchSortsDedupesVerifiesAndSurvivesGarbage) {
  ScriptedRelay r;
  struct Case {
    const char* path;
    std::vector<uint64_t> times;
    bool verified;
  } cases[] = {
      {"/ok", {200, 100}, true},
      {"/dup", {200, 100}, true},
      {"/garbage", {200, 100}, true},
      {"/badsig", {200, 100}, false},
  };
  for (const auto& c : cases) {
    auto got = tw::relay_fetch_multi(r.peer.url(c.path), author_filter(r.a), 5s, true);
    ASSERT_TRUE(got.ok()) << c.path << ": " << got.error();
    EXPECT_EQ(times(*got), c.times) << c.path;
    for (auto& e : *got) EXPECT_EQ(e.verified, c.verified) << c.path;
  }
  // The request went out as one compact REQ with a "tw-<ms>" id and the filter unchanged.
  auto reqs = tw::test::logged(r.log, "REQ");
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0][1].get<std::string>().rfind("tw-", 0), 0u);
  EXPECT_EQ(reqs[0][2], author_filter(r.a));
}

TEST(RelayFetch, PoolChecksGiveTheSameLists) {
  ScriptedRelay r;
  tw::VerifyPool pool(2);
  for (const char* path : {"/ok", "/dup", "/garbage", "/badsig"}) {
    auto plain = tw::relay_fetch_multi(r.peer.url(path), author_filter(r.a), 5s, true);
    tw::FetchEnd end = tw::FetchEnd::Timeout;
    auto pooled = tw::relay_fetch_multi(r.peer.url(path), author_filter(r.a), 5s, true, &end, pool);
    ASSERT_TRUE(plain.ok() && pooled.ok()) << path;
    EXPECT_EQ(end, tw::FetchEnd::Eose) << path;
    ASSERT_EQ(pooled->size(), plain->size()) << path;
    for (std::size_t i = 0; i < plain->size(); ++i) {
      EXPECT_EQ((*pooled)[i].event, (*plain)[i].event) << path;
      EXPECT_EQ((*pooled)[i].verified, (*plain)[i].verified) << path;
    }
  }
}

TEST(RelayFetch, ClosedSubscriptionFailsTheAuthFormOnly) {
  ScriptedRelay r;
  auto keys = tw::test::test_keys();
  auto plain = tw::relay_fetch_multi(r.peer.url("/closed"), author_filter(r.a), 5s, true);
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_TRUE(plain->empty());
  auto authed = tw::relay_fetch(r.peer.url("/closed"), author_filter(r.a), 5s, keys, false);
  ASSERT_FALSE(authed.ok());
  EXPECT_EQ(authed.error(), "релей закрыл подписку: blocked: нет доступа");
  // A relay that wants authentication answers the plain form with CLOSED: no error, no events.
  auto guarded = tw::relay_fetch_multi(r.peer.url("/auth"), author_filter(r.a), 5s, false);
  ASSERT_TRUE(guarded.ok());
  EXPECT_TRUE(guarded->empty());
}

TEST(RelayFetch, AnswersTheChallengeAndRepeatsTheRequest) {
  ScriptedRelay r;
  auto keys = tw::test::test_keys();
  auto got = tw::relay_fetch(r.peer.url("/auth?again=1"), author_filter(r.a), 5s, keys, true);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(times(*got), (std::vector<uint64_t>{200, 100}));
  auto auths = tw::test::logged(r.log, "AUTH");
  ASSERT_EQ(auths.size(), 1u);  // the second challenge is skipped
  auto ev = tw::event_from_value(auths[0][1]);
  ASSERT_TRUE(ev.ok());
  EXPECT_TRUE(tw::verify_event(*ev).ok());
  EXPECT_EQ(ev->kind, 22242u);
  ASSERT_EQ(ev->tags.size(), 2u);
  EXPECT_EQ(ev->tags[0], (std::vector<std::string>{"relay", r.peer.url("/auth?again=1")}));
  EXPECT_EQ(ev->tags[1][0], "challenge");
  auto reqs = tw::test::logged(r.log, "REQ");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0], reqs[1]);  // same subscription id, same filter
}

TEST(RelayFetch, RefusedAuthCarriesTheReason) {
  ScriptedRelay r;
  auto keys = tw::test::test_keys();
  auto with_reason = tw::relay_fetch(r.peer.url("/auth?authok=0&reason=restricted:%20no"), author_filter(r.a), 5s,
                                     keys, false);
  ASSERT_FALSE(with_reason.ok());
  EXPECT_EQ(with_reason.error(), "релей отклонил AUTH: restricted: no");
  auto without = tw::relay_fetch(r.peer.url("/auth?authok=0"), author_filter(r.a), 5s, keys, false);
  ASSERT_FALSE(without.ok());
  EXPECT_EQ(without.error(), "релей отклонил AUTH: ");
}

TEST(RelayFetch, SilentRelayEndsAtTheDeadline) {
  ScriptedRelay r;
  auto start = tw::RelayClock::now();
  auto empty = tw::relay_fetch_multi(r.peer.url("/silent"), author_filter(r.a), 800ms, false);
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->empty());
  auto strict = tw::relay_fetch_multi(r.peer.url("/silent"), author_filter(r.a), 800ms, true);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error(), "таймаут чтения 800 мс: релей не прислал EOSE");
  EXPECT_LT(tw::RelayClock::now() - start, 5s);
  // A dropped connection is the read's error.
  auto dropped = tw::relay_fetch_multi(r.peer.url("/drop"), author_filter(r.a), 5s, false);
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().rfind("чтение: ", 0), 0u) << dropped.error();
}

TEST(RelayFetch, AuthorCardsKeepOnlyThatAuthorsKindZero) {
  ScriptedRelay r;
  auto got = tw::fetch_author_cards(r.peer.url("/loose"), r.a);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(times(*got), (std::vector<uint64_t>{200, 100}));
  auto report = tw::author_cards_report("ws://127.0.0.1:1", r.a);
  EXPECT_TRUE(report.events.empty());
  ASSERT_TRUE(report.error);
  EXPECT_EQ(report.error->rfind("нет TCP-соединения с 127.0.0.1:1: ", 0), 0u);
  EXPECT_TRUE(tw::author_cards_or_empty("ws://127.0.0.1:1", r.a).empty());
}

TEST(RelayFetch, TimeLeftAndAuthRelayTag) {
  // At a given instant: 150 ms left is still time, a nanosecond less is none.
  const auto now = tw::RelayClock::now();
  EXPECT_EQ(tw::time_left(now - 3800ms, 4s, now), std::optional<std::chrono::nanoseconds>(200ms));
  EXPECT_EQ(tw::time_left(now - 3850ms, 4s, now), std::optional<std::chrono::nanoseconds>(150ms));
  EXPECT_FALSE(tw::time_left(now - 3850ms - 1ns, 4s, now));
  EXPECT_FALSE(tw::time_left(now - 5s, 4s, now));
  // On the clock: what is left is the budget less the time gone since, and only less.
  const auto before = tw::RelayClock::now();
  auto left = tw::time_left(before - 1s, 1h);
  const auto after = tw::RelayClock::now();
  ASSERT_TRUE(left);
  EXPECT_LE(*left, 1h - 1s);
  EXPECT_GE(*left, 1h - 1s - (after - before));
  EXPECT_FALSE(tw::time_left(tw::RelayClock::now() - 3900ms, 4s));

  auto keys = tw::test::test_keys();
  setenv("ZEZIVIVO_RADI_RUVIR_IDU", "  \t ", 1);
  EXPECT_EQ(tw::build_auth_event(keys, "ws://conn", "c")->tags[0][1], "ws://conn");
  EXPECT_EQ(tw::build_auth_event(keys, "wss://op:Zq9secret@relay.test:7447/x", "c")->tags[0][1],
            "wss://relay.test:7447/x");
  setenv("ZEZIVIVO_RADI_RUVIR_IDU", "  wss://public.example  ", 1);
  auto ev = tw::build_auth_event(keys, "ws://conn", "ch");
  unsetenv("ZEZIVIVO_RADI_RUVIR_IDU");
  EXPECT_EQ(ev->tags, (tw::Tags{{"relay", "wss://public.example"}, {"challenge", "ch"}}));
  EXPECT_EQ(ev->content, "");
  EXPECT_TRUE(tw::verify_event(*ev).ok());
}
