// A due rating reveal with a serving relay beside one that refuses it or keeps nothing: on both
// fronts the reveal counts the serving relay, names the other with its answer, stays pending for
// it alone and goes again, the same event, there on the next run; a relay taken off the list
// lets it go, and a kill after any commit of that run never makes the next one sign it again; a
// rating set and killed after any commit keeps its salt beside its indexed commitment.
#include <gtest/gtest.h>

#include <fstream>

#include "../support/crash_shim.hpp"
#include "../support/peer_process.hpp"
#include "bin/twctl/command.hpp"
#include "exchange_fixture.hpp"
#include "twctl_capture.hpp"
#include "db/open.hpp"
#include "relay/fetch.hpp"
#include "util/fs.hpp"

using tw::Json;
using twtest::DesktopNode;

namespace {

const char* const kRevealPassword = "пароль-reveal";

// One reveal run on the chosen front: the answer and what went to standard error.
std::pair<Json, std::string> reveal_run(DesktopNode& n, bool twctl) {
  if (!twctl) {
    auto r = n.call("rating_reveal", Json::object());
    EXPECT_TRUE(r.ok) << r.payload;
    return {r.ok ? r.json() : Json(), ""};
  }
  auto [r, err] = twtest::twctl_answer(n, "rating-reveal", {{"password", kRevealPassword}});
  EXPECT_TRUE(r.ok()) << r.error();
  return {r.ok() ? *r : Json(), err};
}

int64_t reveal_count(DesktopNode& n, const std::string& sql) {
  auto db = n.state->db.lock();
  auto st = (**db).prepare(sql);
  EXPECT_TRUE(st && *st->step()) << sql;
  return st ? st->i64(0) : -1;
}

// The EVENTs of `id` the scripted relay got on connections of `mode`.
int reveal_sends(const std::string& log, const std::string& mode, const std::string& id) {
  int n = 0;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.value("mode", "") == mode && j.contains("msg") && j["msg"][0] == "EVENT" &&
        j["msg"][1]["id"] == id)
      ++n;
  }
  return n;
}

}  // namespace

TEST(RevealServed, BothFrontsKeepARevealPendingForTheRelayThatDoesNotServeIt) {
  tw::test::PeerProcess real("real-relay.mjs");
  tw::test::TempDir logs;
  const std::string log = logs.file("relay.log");
  tw::test::PeerProcess scripted("relay.mjs", {"--log", log});
  const std::string subject(64, 'd');
  struct Fault {
    std::string mode, url, answer;
  };
  const Fault faults[] = {
      {"okdrop", scripted.url("/okdrop"), "релей ответил OK, но при чтении обратно события нет"},
      {"okfalse", scripted.url("/okfalse"), "релей отклонил событие"},
  };
  for (const Fault& f : faults) {
    for (bool twctl : {false, true}) {
      SCOPED_TRACE(f.mode + (twctl ? " twctl" : " window"));
      DesktopNode n;
      n.make_keystore(kRevealPassword);
      ASSERT_TRUE(n.call("unlock_session", {{"password", kRevealPassword}}).ok);
      twtest::window_relays(n, {real.url(), f.url});
      twtest::due_rating_to_reveal(n);
      const std::string named = "релей " + f.url + " не опубликовал раскрытие оценки " + subject + ": " + f.answer;

      // The serving relay counts; the other is named, and the reveal stays pending for it.
      auto [first, err] = reveal_run(n, twctl);
      EXPECT_EQ(first["revealed"], 1);
      EXPECT_EQ(first["failed"], 0);
      EXPECT_EQ(first["incomplete"], 1);
      EXPECT_EQ(first["warnings"], Json::array({named}));
      ASSERT_EQ(first["eventIds"].size(), 1u);
      const std::string id = first["eventIds"][0];
      EXPECT_NE(first["summary"].get<std::string>().find("не все релеи отдают раскрытие (1)"), std::string::npos)
          << first["summary"];
      if (twctl) {
        EXPECT_EQ(err.rfind("предупреждение: " + named + "\n", 0), 0u) << err;
      }
      EXPECT_EQ(reveal_count(n, "SELECT COUNT(*) FROM rating_pending"), 1);
      EXPECT_EQ(reveal_count(n, "SELECT COUNT(*) FROM rating_reveal_sent WHERE relays = '[\"" + f.url + "\"]'"), 1);
      auto held = tw::relay_fetch_multi(real.url(), Json{{"ids", {id}}}, std::chrono::milliseconds(5000), true);
      ASSERT_TRUE(held.ok()) << held.error();
      EXPECT_EQ(held->size(), 1u);

      // The next run sends the same event to that relay only; it is still named.
      auto [second, err2] = reveal_run(n, twctl);
      EXPECT_EQ(second["revealed"], 0);
      EXPECT_EQ(second["resent"], 1);
      EXPECT_EQ(second["incomplete"], 1);
      EXPECT_EQ(second["eventIds"], Json::array({id}));
      EXPECT_EQ(second["warnings"], Json::array({named}));
      if (twctl) {
        EXPECT_EQ(err2.rfind("предупреждение: " + named + "\n", 0), 0u) << err2;
      }
      EXPECT_EQ(reveal_sends(log, f.mode, id), 2);
      EXPECT_EQ(reveal_count(n, "SELECT COUNT(*) FROM rating_pending"), 1);

      // Taken off the list: the reveal is let go, and with it the row and its salt.
      twtest::window_relays(n, {real.url()});
      auto [third, err3] = reveal_run(n, twctl);
      EXPECT_EQ(third["resent"], 0);
      EXPECT_EQ(third["incomplete"], 0);
      EXPECT_EQ(third["warnings"], Json::array({"релей " + f.url + " больше не в списке релеев для записи — раскрытие "
                                                "оценки " + subject + " туда не отправляется"}));
      EXPECT_EQ(reveal_sends(log, f.mode, id), 2);
      EXPECT_EQ(reveal_count(n, "SELECT COUNT(*) FROM rating_pending"), 0);
      EXPECT_EQ(reveal_count(n, "SELECT COUNT(*) FROM rating_reveal_sent"), 0);
    }
  }
}

// A relay that refuses a reveal for good ("blocked:") beside one that serves it: named once, the
// reveal is done (its row and salt go, rating_pending no longer lists it) and never sent there
// again; one that may take it later ("rate-limited:") keeps it pending and gets it again.
TEST(RevealServed, ALastingRefusalEndsThePendingRevealThere) {
  tw::test::PeerProcess real("real-relay.mjs");
  tw::test::TempDir logs;
  const std::string log = logs.file("relay.log");
  tw::test::PeerProcess scripted("relay.mjs", {"--log", log});
  const std::string subject(64, 'd');
  struct Case {
    std::string query, answer;
    bool lasting;
  };
  const Case cases[] = {{"blocked:%20closed", "blocked: closed", true},
                        {"rate-limited:%20later", "rate-limited: later", false}};
  for (const Case& c : cases) {
    for (bool twctl : {false, true}) {
      SCOPED_TRACE(c.answer + (twctl ? " twctl" : " window"));
      DesktopNode n;
      n.make_keystore(kRevealPassword);
      ASSERT_TRUE(n.call("unlock_session", {{"password", kRevealPassword}}).ok);
      const std::string url = scripted.url("/okfalse?reason=" + c.query + "&store=" + (twctl ? "t" : "w"));
      twtest::window_relays(n, {real.url(), url});
      twtest::due_rating_to_reveal(n);
      const std::string named =
          c.lasting ? "релей " + url + " отказал в раскрытии оценки " + subject +
                          " окончательно — туда оно больше не отправляется: " + c.answer
                    : "релей " + url + " не опубликовал раскрытие оценки " + subject + ": " + c.answer;

      auto [first, err] = reveal_run(n, twctl);
      EXPECT_EQ(first["revealed"], 1);
      EXPECT_EQ(first["incomplete"], c.lasting ? 0 : 1);
      EXPECT_EQ(first["warnings"], Json::array({named}));
      ASSERT_EQ(first["eventIds"].size(), 1u);
      const std::string id = first["eventIds"][0];
      auto listed = n.call("rating_pending", Json::object());
      ASSERT_TRUE(listed.ok) << listed.payload;
      EXPECT_EQ(listed.json().size(), c.lasting ? 0u : 1u) << listed.payload;
      EXPECT_EQ(reveal_count(n, "SELECT COUNT(*) FROM rating_reveal_sent"), c.lasting ? 0 : 1);

      auto [second, err2] = reveal_run(n, twctl);
      EXPECT_EQ(second["resent"], c.lasting ? 0 : 1);
      EXPECT_EQ(second["warnings"], c.lasting ? Json::array() : Json::array({named}));
      EXPECT_EQ(reveal_sends(log, "okfalse", id), c.lasting ? 1 : 2);
    }
  }
}

namespace {

// twctl on the node's data directory, killed by the shim after its `cut`-th commit: its exit status.
int twctl_cut(DesktopNode& n, std::vector<std::string> args, int cut, const tw::test::TempDir& logs) {
  args.insert(args.end(), {"--password", kRevealPassword, "--data-dir", n.state->data_dir.string()});
  const std::string output = logs.file("cut-" + std::to_string(cut) + ".txt");
  const int code = twtest::run_under_shim(
      "twctl", std::move(args), "commit:" + std::string(tw::kDbFileName) + ":" + std::to_string(cut) + ":after", output);
  EXPECT_TRUE(code == 0 || code == twtest::kShimKilled) << code << ": " << tw::read_file(output).value_or("");
  return code;
}

}  // namespace

// twctl killed after each commit in turn of a reveal run that lets go of a reveal kept for a relay
// taken off the list: the row and its kept reveal go together or stay together, so the next run
// never signs a second reveal for the relay that serves the first.
TEST(RatingCrash, AKillAfterAnyCommitOfARevealNeverSignsItAgain) {
  tw::test::PeerProcess real("real-relay.mjs");
  tw::test::PeerProcess scripted("relay.mjs");
  tw::test::TempDir logs;
  int kills = 0;
  for (int cut = 1;; ++cut) {
    SCOPED_TRACE("killed after commit " + std::to_string(cut));
    ASSERT_LT(cut, 40) << "the reveal run never finished";
    DesktopNode n;
    n.make_keystore(kRevealPassword);
    ASSERT_TRUE(n.call("unlock_session", {{"password", kRevealPassword}}).ok);
    twtest::window_relays(n, {real.url(), scripted.url("/okdrop")});
    twtest::due_rating_to_reveal(n);
    auto [first, err] = reveal_run(n, true);
    ASSERT_EQ(first["eventIds"].size(), 1u) << first;
    const std::string id = first["eventIds"][0];
    ASSERT_EQ(reveal_count(n, "SELECT COUNT(*) FROM rating_reveal_sent"), 1);
    auto held = tw::relay_fetch_multi(real.url(), Json{{"ids", {id}}}, std::chrono::milliseconds(5000), true);
    ASSERT_TRUE(held.ok() && held->size() == 1u) << (held ? "" : held.error());
    const Json reveals{{"authors", {held->front().event.pubkey}}, {"kinds", {tw::kRatingRevealKind}}};

    twtest::window_relays(n, {real.url()});
    const int code = twctl_cut(n, {"rating-reveal"}, cut, logs);
    kills += code == twtest::kShimKilled;
    EXPECT_EQ(reveal_count(n, "SELECT COUNT(*) FROM rating_pending"),
              reveal_count(n, "SELECT COUNT(*) FROM rating_reveal_sent"));

    auto [next, err2] = reveal_run(n, true);
    EXPECT_EQ(next["revealed"], 0) << next;
    EXPECT_EQ(reveal_count(n, "SELECT COUNT(*) FROM rating_pending"), 0);
    auto served = tw::relay_fetch_multi(real.url(), reveals, std::chrono::milliseconds(5000), true);
    ASSERT_TRUE(served.ok()) << served.error();
    ASSERT_EQ(served->size(), 1u);
    EXPECT_EQ(served->front().event.id, id);
    if (code != twtest::kShimKilled) break;
  }
  EXPECT_GT(kills, 0) << "no commit of the run was cut";
}

// twctl rating-set killed after each commit in turn: the commitment is never indexed without the
// row that keeps its salt for the reveal.
TEST(RatingCrash, AKillAfterAnyCommitOfARatingKeepsItsSalt) {
  tw::test::TempDir logs;
  int kills = 0;
  for (int cut = 1;; ++cut) {
    SCOPED_TRACE("killed after commit " + std::to_string(cut));
    ASSERT_LT(cut, 40) << "the rating never finished";
    DesktopNode n;
    n.make_keystore(kRevealPassword);
    const int code = twctl_cut(n, {"rating-set", "--subject", std::string(64, 'd'), "--rating", "4"}, cut, logs);
    kills += code == twtest::kShimKilled;
    EXPECT_EQ(reveal_count(n, "SELECT COUNT(*) FROM rating_commits c WHERE NOT EXISTS (SELECT 1 FROM rating_pending p "
                              "WHERE p.commitment = c.commitment)"),
              0);
    if (code != twtest::kShimKilled) {
      EXPECT_EQ(reveal_count(n, "SELECT COUNT(*) FROM rating_pending"), 1);
      break;
    }
  }
  EXPECT_GT(kills, 0) << "no commit of the run was cut";
}
