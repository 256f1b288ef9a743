// Reads on the process's relay links: what a relay's NIP-11 document and refusals say of its
// limits, and the key's derivation kept out of a relay's time.
#include <gtest/gtest.h>

#include <thread>

#include "relay/fetch.hpp"
#include "relay/pool.hpp"
#include "relay/read_session.hpp"
#include "relay_test_util.hpp"

using namespace std::chrono_literals;

TEST(RelayLimits, DocumentsAndRefusalsRead) {
  struct Doc {
    const char* text;
    std::optional<std::size_t> max;
  };
  const Doc docs[] = {
      {R"({"limitation":{"max_subscriptions":20}})", 20},
      {R"({"name":"x","limitation":{"max_subscriptions":1,"auth_required":false}})", 1},
      {R"({"limitation":{"max_subscriptions":0}})", std::nullopt},
      {R"({"limitation":{"max_subscriptions":-3}})", std::nullopt},
      {R"({"limitation":{"max_subscriptions":"20"}})", std::nullopt},
      {R"({"limitation":{"max_subscriptions":2.5}})", std::nullopt},
      {R"({"limitation":[]})", std::nullopt},
      {R"({"max_subscriptions":4})", std::nullopt},
      {R"({"limitation":{"max_subscriptions":18446744073709551615}})", std::size_t{1} << 20},
      {"<html>426</html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& d : docs) EXPECT_EQ(tw::relay_info_max_subscriptions(d.text), d.max) << d.text;

  struct Said {
    const char* text;
    bool limit, rate;
  };
  const Said said[] = {
      {"error: too many subscriptions", true, false},
      {"ERROR: too many concurrent REQs", true, false},
      {"error: max subscriptions reached", true, false},
      {"rate-limited: slow down", false, true},
      {"rate-limited: too many subscriptions", false, true},
      {"you are sending too fast", false, true},
      {"blocked: нет доступа", false, false},
      {"error: subscription not found", false, false},
      {"auth-required: сначала NIP-42", false, false},
      {"", false, false},
  };
  for (const auto& s : said) {
    EXPECT_EQ(tw::is_subscription_limit_refusal(s.text), s.limit) << s.text;
    EXPECT_EQ(tw::is_rate_limit_refusal(s.text), s.rate) << s.text;
  }
}

// A key whose derivation takes longer than all the stages together: the relay that asks NIP-42
// for every request is still read in full, since the wait for the key is not its time.
TEST(ReadSessionKeys, TheDerivationIsNotCountedAgainstTheRelay) {
  tw::test::TempDir dir;
  const std::string log = dir.file("relay.log");
  tw::test::PeerProcess relay("relay.mjs", {"--log", log});
  const std::string author = relay.info()["pubkeyA"];
  const tw::KeyPair keys = tw::test::test_keys();
  tw::KeySource slow([&]() -> tw::Result<tw::KeyPair> {
    std::this_thread::sleep_for(1500ms);  // a slow key derivation, not a wait for an event
    return keys;
  });
  const std::vector<tw::PollStage> stages{{200ms, 0}, {200ms, 0}, {200ms, 0}};
  auto r = tw::author_cards_report(relay.url("/auth"), author, stages, &slow);
  EXPECT_FALSE(r.error) << *r.error;
  EXPECT_FALSE(r.cut) << *r.cut;
  EXPECT_EQ(r.events.size(), 2u);
  EXPECT_EQ(tw::test::logged(log, "AUTH").size(), 1u);
}
