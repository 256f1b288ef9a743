// A relay that answers OK to a card but does not serve it when read back: the window's answer and
// twctl's standard error name it, and it is not counted as having published the card.
#include <gtest/gtest.h>

#include "../support/peer_process.hpp"
#include "bin/twctl/command.hpp"
#include "bin/twctl/frame.hpp"
#include "node_fixture.hpp"

using tw::Json;
using twtest::DesktopNode;

namespace {

const char* const kServedPassword = "пароль-served";

void served_relays(DesktopNode& n, const std::vector<std::string>& urls) {
  twtest::sql(n, "DELETE FROM relays");
  for (const auto& u : urls) ASSERT_TRUE(n.call("relay_add", {{"url", u}}).ok) << u;
}

// twctl's handler in this process: its answer and what it wrote to standard error.
std::pair<tw::Result<Json>, std::string> served_twctl(DesktopNode& n, const std::string& name,
                                                      tw::cli::OptionMap options) {
  auto db = n.state->db.lock();
  if (!db) return {tw::Error{db.error()}, ""};
  tw::cli::CommandContext ctx{name, **db, n.state->data_dir, options};
  testing::internal::CaptureStderr();
  auto r = tw::cli::run_command(ctx);
  return {std::move(r), testing::internal::GetCapturedStderr()};
}

}  // namespace

TEST(PublishServed, BothFrontsNameARelayThatTookTheCardButDoesNotServeIt) {
  tw::test::PeerProcess real("real-relay.mjs");
  tw::test::PeerProcess scripted("relay.mjs");
  const std::string drop = scripted.url("/okdrop"), none = scripted.url("/noreadback");
  DesktopNode n;
  n.make_keystore(kServedPassword);
  const Json card = {{"headline", "Backend"}, {"about", "Go"},  {"roles", "dev"},  {"skills", "go"},
                     {"location", "Kazan"},  {"remote", true}, {"salary", "1"}, {"experienceYears", 1}};
  auto saved = n.call("profile_save", {{"input", card}});
  ASSERT_TRUE(saved.ok) << saved.payload;
  ASSERT_TRUE(n.call("unlock_session", {{"password", kServedPassword}}).ok);

  // The window: the card counts once, the dropping relay is named in its record, the summary and
  // the warnings.
  served_relays(n, {real.url(), drop});
  auto published = n.call("profile_publish", {{"password", ""}, {"merge", false}});
  ASSERT_TRUE(published.ok) << published.payload;
  Json p = published.json();
  EXPECT_EQ(p["publishedCount"], 1);
  EXPECT_EQ(p["relays"][1]["url"], drop);
  EXPECT_EQ(p["relays"][1]["publishOk"], false);
  EXPECT_EQ(p["relays"][1]["notServed"], true);
  const std::string why = "релей ответил OK, но при чтении обратно события нет";
  EXPECT_EQ(p["relays"][1]["publishMessage"], why);
  EXPECT_EQ(p["warnings"], Json::array({"релей " + drop + " не опубликовал событие: " + why}));
  EXPECT_NE(p["summary"].get<std::string>().find("ответили OK, но не отдают событие: " + drop), std::string::npos)
      << p["summary"];

  // A resume that reaches only that relay keeps the pause and says why.
  ASSERT_TRUE(n.call("cards_pause", {{"side", "worker"}, {"kind5", false}}).ok);
  served_relays(n, {drop});
  auto resumed = n.call("cards_resume", {{"side", "worker"}});
  ASSERT_TRUE(resumed.ok) << resumed.payload;
  EXPECT_EQ(resumed.json()["published"], 0);
  EXPECT_EQ(resumed.json()["stillPaused"], Json::array({"worker"}));
  EXPECT_EQ(resumed.json()["warnings"], Json::array({"релей " + drop + " не опубликовал событие: " + why}));

  // twctl: a warning line per relay that took the card without serving it; with no other relay,
  // the warning that none took it, naming why.
  served_relays(n, {real.url(), none});
  auto [answer, err] = served_twctl(n, "cards-resume", {{"side", "worker"}, {"password", kServedPassword}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["published"], 1);
  EXPECT_EQ(err, "предупреждение: релей " + none + " не опубликовал событие: " + why + "\n");
  served_relays(n, {none});
  auto [again, err2] = served_twctl(n, "profile-publish", {{"password", kServedPassword}, {"no-merge", "true"}});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ((*again)["publishedCount"], 0);
  EXPECT_EQ(err2, "предупреждение: ни один релей не принял событие: " + none + ": " + why + "\n");
}
