// The node's own card dated an hour ahead on one relay, as a device with a wrong clock leaves it,
// beside a relay that refuses events dated more than 15 minutes ahead: after a sync, the publish
// and the pause of both fronts are dated by the clock, the refusing relay takes and serves them,
// and the version ahead is named with its date and relay.
#include <gtest/gtest.h>

#include "../support/peer_process.hpp"
#include "actions/publish_cards.hpp"
#include "bin/twctl/command.hpp"
#include "bin/twctl/frame.hpp"
#include "cards/ratings.hpp"
#include "keystore/keystore.hpp"
#include "ratings/commit_reveal.hpp"
#include "node_fixture.hpp"
#include "twctl_capture.hpp"
#include "relay/fetch.hpp"
#include "relay/publish.hpp"
#include "util/time.hpp"

using tw::Json;
using twtest::DesktopNode;

namespace {

const char* const kAheadPassword = "пароль-часы";
// A few minutes: the node dates nothing further ahead of its clock (kMaxAheadSeconds).
constexpr uint64_t kAheadBound = 300;

// The id of the card the relay serves for the author (newest first), or "" when none.
std::string served_card_id(const std::string& url, const std::string& pubkey) {
  auto got = tw::relay_fetch_multi(url, Json{{"authors", {pubkey}}, {"kinds", {0}}}, std::chrono::seconds(10), true);
  EXPECT_TRUE(got.ok()) << got.error();
  return got && !got->empty() ? got->front().event.id : std::string();
}

// How many of the lines name the version ahead by its date and relay.
std::size_t naming_lines(const std::vector<std::string>& lines, const std::string& date, const std::string& relay) {
  std::size_t n = 0;
  for (const auto& l : lines)
    if (l.find(date) != std::string::npos && l.find(relay) != std::string::npos &&
        l.find("датировано по часам") != std::string::npos)
      ++n;
  return n;
}

std::vector<std::string> texts(const Json& v) {
  std::vector<std::string> out;
  if (v.is_array())
    for (const auto& x : v) out.push_back(x.is_string() ? x.get<std::string>() : x.dump());
  return out;
}

std::vector<std::string> stderr_lines(const std::string& err) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < err.size()) {
    auto end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    out.push_back(err.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace

TEST(AheadOfClock, BothFrontsDateByTheClockAndNameTheVersionAhead) {
  tw::test::PeerProcess real("real-relay.mjs");
  tw::test::PeerProcess scripted("relay.mjs");
  const std::string holds = real.url(), refuses = scripted.url("/ok?maxahead=900");
  DesktopNode n;
  n.make_keystore(kAheadPassword);
  const Json card = {{"headline", "Backend"}, {"about", "Go"},  {"roles", "dev"},  {"skills", "go"},
                     {"location", "Kazan"},  {"remote", true}, {"salary", "1"}, {"experienceYears", 1}};
  ASSERT_TRUE(n.call("profile_save", {{"input", card}}).ok);
  ASSERT_TRUE(n.call("unlock_session", {{"password", kAheadPassword}}).ok);
  auto ks = tw::keystore_load(n.state->data_dir);
  ASSERT_TRUE(ks.ok()) << ks.error();
  auto keys = tw::keystore_unlock(*ks, kAheadPassword);
  ASSERT_TRUE(keys.ok()) << keys.error();
  const std::string pk = tw::pubkey_hex(*keys);

  // The card, then the same card dated an hour ahead on the first relay only; the sync reads it.
  twtest::window_relays(n, {holds});
  auto first = n.call("profile_publish", {{"password", ""}, {"merge", false}});
  ASSERT_TRUE(first.ok) << first.payload;
  const uint64_t ahead = static_cast<uint64_t>(tw::unix_now()) + 3601;
  const std::string content = first.json()["event"]["content"].get<std::string>();
  tw::Event wrong = tw::sign_event(*keys, 0, tw::card_event_tags(), content, ahead);
  ASSERT_TRUE(tw::publish_to_relays({tw::RelayRow{holds, true, true}}, wrong).ok());
  ASSERT_EQ(served_card_id(holds, pk), wrong.id);
  twtest::window_relays(n, {holds, refuses});
  auto synced = n.call("profiles_sync");
  ASSERT_TRUE(synced.ok) << synced.payload;
  const std::string date = tw::rfc3339(static_cast<int64_t>(ahead));

  // The window's publish (with its merge, which reads the same card).
  auto published = n.call("profile_publish", {{"password", ""}});
  ASSERT_TRUE(published.ok) << published.payload;
  Json p = published.json();
  const uint64_t dated = p["event"]["created_at"].get<uint64_t>();
  EXPECT_LE(dated, static_cast<uint64_t>(tw::unix_now()) + kAheadBound);
  ASSERT_EQ(p["relays"].size(), 2u);
  EXPECT_EQ(p["relays"][1]["publishOk"], true) << p["relays"][1];
  EXPECT_EQ(served_card_id(refuses, pk), p["event"]["id"]);
  EXPECT_EQ(naming_lines(texts(p["warnings"]), date, holds), 1u) << p["warnings"];

  // The window's pause: the refusing relay serves the replacement without the worker side.
  auto paused = n.call("cards_pause", {{"side", "worker"}});
  ASSERT_TRUE(paused.ok) << paused.payload;
  Json q = paused.json();
  // The deletion names the version ahead by id, so the relay holding it drops it and serves the
  // replacement too.
  EXPECT_EQ(q["replacementPublished"], 2) << q;
  EXPECT_EQ(q["kind5Published"], 2) << q;
  EXPECT_EQ(served_card_id(refuses, pk), q["replacementEventId"]);
  EXPECT_EQ(naming_lines(texts(q["warnings"]), date, holds), 1u) << q["warnings"];

  // twctl: the same on standard error.
  auto [again, err] = twtest::twctl_answer(n, "profile-publish", {{"password", kAheadPassword}});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_LE((*again)["event"]["created_at"].get<uint64_t>(),
            static_cast<uint64_t>(tw::unix_now()) + kAheadBound);
  EXPECT_EQ(served_card_id(refuses, pk), (*again)["event"]["id"]);
  EXPECT_EQ(naming_lines(stderr_lines(err), date, holds), 1u) << err;
  auto [pause2, err2] = twtest::twctl_answer(n, "cards-pause", {{"side", "worker"}, {"password", kAheadPassword}});
  ASSERT_TRUE(pause2.ok()) << pause2.error();
  EXPECT_EQ(served_card_id(refuses, pk), (*pause2)["replacementEventId"]);
  EXPECT_EQ(naming_lines(stderr_lines(err2), date, holds), 1u) << err2;
}

// Rating commitments and reveals: an own version of the same address dated an hour ahead (read
// from a relay) is named by the commit of both fronts and by the reveal of both fronts, while the
// new event is dated by the clock and the refusing relay takes it.
TEST(AheadOfClock, RatingsOfBothFrontsNameTheVersionAhead) {
  tw::test::PeerProcess scripted("relay.mjs");
  const std::string refuses = scripted.url("/ok?maxahead=900");
  const std::string holds = "wss://relay.example.org/";
  DesktopNode n;
  n.make_keystore(kAheadPassword);
  ASSERT_TRUE(n.call("unlock_session", {{"password", kAheadPassword}}).ok);
  auto ks = tw::keystore_load(n.state->data_dir);
  ASSERT_TRUE(ks.ok()) << ks.error();
  auto keys = tw::keystore_unlock(*ks, kAheadPassword);
  ASSERT_TRUE(keys.ok()) << keys.error();
  twtest::window_relays(n, {refuses});
  const uint64_t ahead = static_cast<uint64_t>(tw::unix_now()) + 3601;
  const std::string date = tw::rfc3339(static_cast<int64_t>(ahead));
  // Own versions an hour ahead at each subject's commitment or reveal address, as read from `holds`.
  auto hold_ahead = [&](uint64_t kind, const std::string& subject, const std::string& content) {
    tw::Event ev = tw::sign_event(*keys, kind, tw::rating_event_tags(subject), content, ahead);
    auto db = n.state->db.lock();
    ASSERT_TRUE(db.ok()) << db.error();
    auto in = kind == tw::kRatingCommitKind ? tw::ingest_rating_commit(**db, ev, holds)
                                            : tw::ingest_rating_reveal(**db, ev, holds);
    ASSERT_TRUE(in.ok()) << in.error();
  };
  const std::string s1(64, 'a'), s2(64, 'b'), s3(64, 'c');
  const std::string commit_content = R"({"commit":")" + std::string(64, '0') + R"("})";
  const std::string reveal_content = R"({"rating":3})";
  auto served_by_refusing = [&](const Json& relays) {
    return relays.is_array() && relays.size() == 1 && relays[0].value("publishOk", false);
  };

  // The window's commitment.
  hold_ahead(tw::kRatingCommitKind, s1, commit_content);
  auto set = n.call("rating_set", {{"subject", s1}, {"rating", 4}, {"powBits", 0}});
  ASSERT_TRUE(set.ok) << set.payload;
  Json c = set.json();
  EXPECT_TRUE(served_by_refusing(c["relays"])) << c["relays"];
  EXPECT_EQ(naming_lines(texts(c["aheadWarnings"]), date, holds), 1u) << c;
  EXPECT_EQ(naming_lines(texts(c["warnings"]), date, holds), 1u) << c;

  // twctl's commitment, due at once.
  hold_ahead(tw::kRatingCommitKind, s2, commit_content);
  auto [set2, err] = twtest::twctl_answer(n, "rating-set",
                                 {{"password", kAheadPassword}, {"subject", s2}, {"rating", "4"},
                                  {"publish", "true"}, {"reveal-after", "0"}, {"pow-bits", "0"}});
  ASSERT_TRUE(set2.ok()) << set2.error();
  EXPECT_TRUE(served_by_refusing((*set2)["relays"])) << (*set2)["relays"];
  EXPECT_EQ(naming_lines(stderr_lines(err), date, holds), 1u) << err;

  // The window's reveal of it, beside a reveal ahead at its address.
  hold_ahead(tw::kRatingRevealKind, s2, reveal_content);
  auto revealed = n.call("rating_reveal", {{"powBits", 0}});
  ASSERT_TRUE(revealed.ok) << revealed.payload;
  Json r = revealed.json();
  EXPECT_EQ(r["revealed"], 1) << r;
  EXPECT_EQ(r["failed"], 0) << r;
  EXPECT_EQ(naming_lines(texts(r["aheadWarnings"]), date, holds), 1u) << r;
  EXPECT_EQ(naming_lines(texts(r["warnings"]), date, holds), 1u) << r;

  // twctl's reveal.
  auto [set3, err3] = twtest::twctl_answer(n, "rating-set",
                                  {{"password", kAheadPassword}, {"subject", s3}, {"rating", "2"},
                                   {"publish", "true"}, {"reveal-after", "0"}, {"pow-bits", "0"}});
  ASSERT_TRUE(set3.ok()) << set3.error();
  EXPECT_EQ(naming_lines(stderr_lines(err3), date, holds), 0u) << err3;
  hold_ahead(tw::kRatingRevealKind, s3, reveal_content);
  auto [rev3, err4] = twtest::twctl_answer(n, "rating-reveal", {{"password", kAheadPassword}, {"pow-bits", "0"}});
  ASSERT_TRUE(rev3.ok()) << rev3.error();
  EXPECT_EQ((*rev3)["revealed"], 1) << *rev3;
  EXPECT_EQ(naming_lines(stderr_lines(err4), date, holds), 1u) << err4;
}
