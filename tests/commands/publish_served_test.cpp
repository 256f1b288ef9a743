// A relay that does not publish a card (refuses it, or answers OK but does not serve it when read
// back): the window's answer and twctl's standard error name it, also beside a relay that serves
// it, and it is not counted as having published the card; a pause no relay serves is not recorded.
#include <gtest/gtest.h>

#include <algorithm>

#include "../support/peer_process.hpp"
#include "bin/twctl/command.hpp"
#include "bin/twctl/frame.hpp"
#include "node_fixture.hpp"
#include "twctl_capture.hpp"

using tw::Json;
using twtest::DesktopNode;

namespace {

const char* const kServedPassword = "пароль-served";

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
  twtest::window_relays(n, {real.url(), drop});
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
  twtest::window_relays(n, {drop});
  auto resumed = n.call("cards_resume", {{"side", "worker"}});
  ASSERT_TRUE(resumed.ok) << resumed.payload;
  EXPECT_EQ(resumed.json()["published"], 0);
  EXPECT_EQ(resumed.json()["stillPaused"], Json::array({"worker"}));
  EXPECT_EQ(resumed.json()["warnings"], Json::array({"релей " + drop + " не опубликовал событие: " + why}));

  // twctl: a warning line per relay that took the card without serving it; with no other relay,
  // the warning that none took it, naming why.
  twtest::window_relays(n, {real.url(), none});
  auto [answer, err] = twtest::twctl_answer(n, "cards-resume", {{"side", "worker"}, {"password", kServedPassword}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["published"], 1);
  EXPECT_EQ(err, "предупреждение: релей " + none + " не опубликовал событие: " + why + "\n");
  twtest::window_relays(n, {none});
  auto [again, err2] = twtest::twctl_answer(n, "profile-publish", {{"password", kServedPassword}, {"no-merge", "true"}});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ((*again)["publishedCount"], 0);
  EXPECT_EQ(err2, "предупреждение: ни один релей не принял событие: " + none + ": " + why + "\n");
}

namespace {

const Json kServedCard = {{"headline", "Backend"}, {"about", "Go"},  {"roles", "dev"},  {"skills", "go"},
                          {"location", "Kazan"},  {"remote", true}, {"salary", "1"}, {"experienceYears", 1}};

// A node with a worker card and an open session.
void served_node(DesktopNode& n) {
  n.make_keystore(kServedPassword);
  ASSERT_TRUE(n.call("profile_save", {{"input", kServedCard}}).ok);
  ASSERT_TRUE(n.call("unlock_session", {{"password", kServedPassword}}).ok);
}

bool names(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

}  // namespace

// A pause whose only relay refuses the connection withdrew nothing: neither front records it, both
// say so; twctl exits 0 as a resume no relay serves does, with the summary on standard error.
TEST(PublishServed, APauseNoRelayServesIsNotRecordedOnBothFronts) {
  const std::string refused = "ws://127.0.0.1:1";
  DesktopNode n;
  served_node(n);
  twtest::window_relays(n, {refused});
  const std::string not_done = "пауза не записана: заменяющее событие не отдаёт ни один релей";

  auto window = n.call("cards_pause", {{"side", "worker"}, {"kind5", true}});
  ASSERT_TRUE(window.ok) << window.payload;
  Json w = window.json();
  EXPECT_EQ(w["pausedSides"], Json::array());
  EXPECT_EQ(w["replacementPublished"], 0);
  EXPECT_EQ(w["error"], not_done);
  EXPECT_TRUE(names(w["summary"].get<std::string>(), not_done + " — карточка остаётся в поиске")) << w["summary"].get<std::string>();
  EXPECT_TRUE(names(w["summary"].get<std::string>(), refused)) << w["summary"].get<std::string>();
  EXPECT_EQ(n.call("cards_paused").json()["sides"], Json::array());

  auto [answer, err] = twtest::twctl_answer(n, "cards-pause", {{"side", "worker"}, {"password", kServedPassword}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["pausedSides"], Json::array());
  EXPECT_EQ((*answer)["error"], not_done);
  EXPECT_TRUE(names(err, "предупреждение: заменяющее событие не принял ни один релей (" + refused)) << err;
  EXPECT_TRUE(names(err, not_done)) << err;
  EXPECT_EQ(twtest::get_meta(n, "cards_paused_sides"), std::nullopt);
  EXPECT_EQ(twtest::get_meta(n, "cards_deleted_sides"), std::nullopt);

  // A deletion still deletes the local card it was asked to, and says the relays keep theirs.
  auto [gone, err2] = twtest::twctl_answer(n, "cards-delete", {{"side", "worker"}, {"password", kServedPassword}});
  ASSERT_TRUE(gone.ok()) << gone.error();
  EXPECT_EQ((*gone)["workerDeleted"], true);
  EXPECT_TRUE(names(err2, "релеи, где карточка была опубликована, продолжают её отдавать")) << err2;
}

// Beside a relay that serves, one that refuses and one that answers OK and keeps nothing are named
// by every card publish of both fronts, while only the serving one is counted.
TEST(PublishServed, BothFrontsNameEachFaultyRelayBesideAServingOne) {
  tw::test::PeerProcess real("real-relay.mjs");
  tw::test::PeerProcess scripted("relay.mjs");
  const std::string refused = "ws://127.0.0.1:1", keeps_none = scripted.url("/okdrop");
  DesktopNode n;
  served_node(n);
  twtest::window_relays(n, {real.url(), refused, keeps_none});
  const std::string refused_line = "релей " + refused + " не опубликовал событие: ";
  const std::string refused_deletion = "релей " + refused + " не опубликовал удаление NIP-09: ";
  const std::string unserved = "релей " + keeps_none + " не опубликовал событие: релей ответил OK, но при чтении "
                               "обратно события нет";
  // Each warning in order begins with its expected start.
  auto lines_start = [](const Json& warnings, const std::vector<std::string>& starts) {
    if (!warnings.is_array() || warnings.size() != starts.size()) return false;
    for (std::size_t i = 0; i < starts.size(); ++i)
      if (!warnings[i].get<std::string>().starts_with(starts[i])) return false;
    return true;
  };
  // twctl: one "предупреждение" line per faulty relay, in order.
  auto err_lines = [](const std::string& err, const std::vector<std::string>& starts) {
    std::size_t at = 0;
    for (const auto& s : starts) {
      at = err.find("предупреждение: " + s, at);
      if (at == std::string::npos) return false;
      ++at;
    }
    return std::count(err.begin(), err.end(), '\n') == static_cast<long>(starts.size());
  };

  // The window.
  Json p = n.call("profile_publish", {{"password", ""}, {"merge", false}}).json();
  EXPECT_EQ(p["publishedCount"], 1);
  EXPECT_EQ(p["relays"][1]["publishOk"], false);
  EXPECT_EQ(p["relays"][1]["notServed"], false);
  EXPECT_EQ(p["relays"][2]["notServed"], true);
  EXPECT_TRUE(lines_start(p["warnings"], {refused_line, unserved})) << p["warnings"];
  Json paused = n.call("cards_pause", {{"side", "worker"}, {"kind5", true}}).json();
  EXPECT_EQ(paused["replacementPublished"], 1);
  EXPECT_EQ(paused["kind5Published"], 2);
  EXPECT_EQ(paused["pausedSides"], Json::array({"worker"}));
  EXPECT_TRUE(lines_start(paused["warnings"], {refused_deletion, refused_line, unserved})) << paused["warnings"];
  Json resumed = n.call("cards_resume", {{"side", "worker"}}).json();
  EXPECT_EQ(resumed["published"], 1);
  EXPECT_TRUE(lines_start(resumed["warnings"], {refused_line, unserved})) << resumed["warnings"];

  // twctl.
  const tw::cli::OptionMap side = {{"side", "worker"}, {"password", kServedPassword}};
  auto [published, e1] = twtest::twctl_answer(n, "profile-publish", {{"password", kServedPassword}, {"no-merge", "true"}});
  ASSERT_TRUE(published.ok()) << published.error();
  EXPECT_EQ((*published)["publishedCount"], 1);
  EXPECT_TRUE(err_lines(e1, {refused_line, unserved})) << e1;
  auto [pz, e2] = twtest::twctl_answer(n, "cards-pause", side);
  ASSERT_TRUE(pz.ok()) << pz.error();
  EXPECT_EQ((*pz)["replacementPublished"], 1);
  EXPECT_TRUE(err_lines(e2, {refused_deletion, refused_line, unserved})) << e2;
  auto [rs, e3] = twtest::twctl_answer(n, "cards-resume", side);
  ASSERT_TRUE(rs.ok()) << rs.error();
  EXPECT_EQ((*rs)["published"], 1);
  EXPECT_TRUE(err_lines(e3, {refused_line, unserved})) << e3;
  auto [ev, e4] = twtest::twctl_answer(n, "event-publish", {{"password", kServedPassword}, {"kind", "1"}, {"content", "x"}});
  ASSERT_TRUE(ev.ok()) << ev.error();
  EXPECT_EQ((*ev)["publishedCount"], 1);
  EXPECT_TRUE(err_lines(e4, {refused_line, "релей " + keeps_none + " не опубликовал событие: релей ответил OK"})) << e4;
  auto [del, e5] = twtest::twctl_answer(n, "cards-delete", side);
  ASSERT_TRUE(del.ok()) << del.error();
  EXPECT_EQ((*del)["replacementPublished"], 1);
  EXPECT_EQ((*del)["kind5Published"], 2);
  EXPECT_TRUE(err_lines(e5, {refused_deletion, refused_line, unserved})) << e5;
}
