// twmod ended between its two state writes by a preloaded shim (tests/tools/crash_shim.c) that
// kills it at a chosen rename: the publication and pending records come back both or neither.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support/crash_shim.hpp"
#include "bin/twmod/app.hpp"
#include "bin/twmod/spool.hpp"
#include "crypto/aead.hpp"
#include "twmod_test_util.hpp"

using namespace tw::twmod;
using namespace tw::twmod::test;

namespace {


// The twmod program with `args`, ended by the shim as `spec` says; its exit status.
int twmod_killed(std::vector<std::string> args, const std::string& spec, const std::string& err_path) {
  return twtest::run_under_shim("twmod", std::move(args), spec, err_path);
}

}  // namespace

// A serving relay beside one that keeps nothing; twmod killed right after the write before the
// publication state and right after that state: the next pass finds the attestation either not
// published (and sends it anew) or published and still pending for the second relay, and sends it
// there again in both cases.
TEST(TwmodCrash, AKillBetweenTheStateWritesLeavesBothOrNeither) {
  tw::test::PeerProcess real("real-relay.mjs");
  tw::test::TempDir logs;
  const std::string relay_log = logs.file("relay.log");
  tw::test::PeerProcess scripted("relay.mjs", {"--log", relay_log});
  const std::string dropper = scripted.url("/okdrop");
  struct Cut {
    std::string rename;
    bool published;  // what the killed pass left recorded
  };
  const Cut cuts[] = {{std::string(kPendingFile) + ".next", false}, {kPublishedFile, true}};
  char fill = 'a';
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.rename);
    const std::string target(64, fill++);
    // The EVENTs of this target the relay that keeps nothing got.
    auto drops = [&] {
      int n = 0;
      for (const auto& l : lines_of(slurp(relay_log))) {
        auto j = tw::Json::parse(l);
        if (j.value("mode", "") == "okdrop" && j.contains("msg") && j["msg"][0] == "EVENT" &&
            j["msg"][1]["tags"][0][1] == target)
          ++n;
      }
      return n;
    };
    tw::test::TempDir dir;
    std::ofstream(dir.file(kSpoolFile)) << R"({"ts":1,"target":")" + target +
                                               R"(","action":"block","reason":"r","until":4000000000})" "\n";
    const std::vector<std::string> args = {"--nsec",  std::string(64, '1'), "--state-dir", dir.path(), "--relay",
                                           real.url(), "--relay", dropper, "--once"};
    EXPECT_EQ(twmod_killed(args, "rename:" + cut.rename + ":1:after", logs.file("killed.txt")), 137)
        << slurp(logs.file("killed.txt"));
    EXPECT_EQ(drops(), 1);
    EXPECT_EQ(load_published_state(dir.file(kPublishedFile)).entries.count(target), cut.published ? 1u : 0u);

    std::ostringstream out, err;
    Io io{out, err};
    Waiter w;
    w.stop_requested = [] { return false; };
    w.sleep = [](uint64_t) { return false; };
    EXPECT_EQ(run_twmod(args, io, w), 1) << err.str();
    EXPECT_EQ(drops(), 2);
    if (cut.published) {
      EXPECT_NE(out.str().find("пропускаю (уже опубликовано)"), std::string::npos) << out.str();
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file(std::string(kPendingFile) + ".next")));
    auto pending = parse_pending_state(slurp(dir.file(kPendingFile)));
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->entries.count(target), 1u);
    EXPECT_EQ(pending->entries.at(target).relays, std::vector<std::string>{dropper});
    EXPECT_EQ(load_published_state(dir.file(kPublishedFile)).entries.count(target), 1u);
  }
}

// Attestations to a serving relay and one that keeps nothing, killed before and after each rename
// of the state writes: a --manual one, and three from the spool (whose log lines wait for the
// states in batches). What the next start finds holds every relay a log line leaves an
// attestation pending for; once an attestation was sent anywhere or held, a later pass sends it to
// the relay that keeps nothing; that pass removes the killed run's temp files and names a ".next"
// it cannot put in place.
TEST(TwmodCrash, WhatALogLineSaysPendingTheStateHolds) {
  tw::test::PeerProcess real("real-relay.mjs");
  tw::test::TempDir logs;
  const std::string relay_log = logs.file("relay.log");
  tw::test::PeerProcess scripted("relay.mjs", {"--log", relay_log});
  const std::string dropper = scripted.url("/okdrop");
  const std::string next_name = std::string(kPendingFile) + ".next";
  // The EVENTs of a target the relay that keeps nothing got.
  auto drops = [&](const std::string& target) {
    int k = 0;
    for (const auto& l : lines_of(slurp(relay_log))) {
      auto j = tw::Json::parse(l);
      if (j.value("mode", "") == "okdrop" && j.contains("msg") && j["msg"][0] == "EVENT" &&
          j["msg"][1]["tags"][0][1] == target)
        ++k;
    }
    return k;
  };
  struct Source {
    bool manual;
    std::size_t targets;
    std::vector<std::string> kills;  // when to kill at each rename
  };
  int made = 0;
  for (const Source& source : {Source{true, 1, {"before", "after"}}, Source{false, 3, {"after"}}}) {
    for (const std::string& when : source.kills) {
      for (int n = 1;; ++n) {
        ASSERT_LT(n, 30) << "the run was never left to end";
        SCOPED_TRACE((source.manual ? "--manual, " : "spool, ") + when + " rename " + std::to_string(n));
        std::vector<std::string> targets;
        for (std::size_t i = 0; i < source.targets; ++i) targets.push_back(fmt::format("{:064x}", ++made));
        tw::test::TempDir dir;
        const std::vector<std::string> base = {"--nsec", std::string(64, '1'), "--state-dir", dir.path(),
                                               "--relay", real.url(),          "--relay",     dropper};
        std::vector<std::string> args = base;
        if (source.manual) {
          args.insert(args.end(), {"--manual", targets[0], "--action", "block"});
        } else {
          std::ofstream spool(dir.file(kSpoolFile));
          for (const auto& t : targets)
            spool << R"({"ts":1,"target":")" + t + R"(","action":"block","reason":"r","until":4000000000})" "\n";
          args.push_back("--once");
        }
        const int code = twmod_killed(args, "rename:*:" + std::to_string(n) + ":" + when, logs.file("killed.txt"));
        if (code != 137) {  // past the last rename: a whole run
          EXPECT_EQ(code, 1) << slurp(logs.file("killed.txt"));
          EXPECT_GT(n, 1);
          break;
        }
        std::map<std::string, int> sent;
        for (const auto& t : targets) sent[t] = drops(t);
        const auto logged = lines_of(slurp(dir.file(kLogFile)));

        // What the next start finds, from a copy.
        tw::test::TempDir seen;
        std::filesystem::copy(dir.path(), seen.path(),
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
        const bool next_left = std::filesystem::exists(dir.file(next_name));
        finish_state_commit(seen.file(kPublishedFile), seen.file(kPendingFile));
        const bool next_dropped = next_left && slurp(seen.file(kPendingFile)) != slurp(dir.file(next_name));
        const PendingState found = load_pending_state(seen.file(kPendingFile));
        for (const auto& l : logged) {
          auto j = tw::Json::parse(l);
          if (!j.contains("pending")) continue;
          auto it = found.entries.find(j["target"].get<std::string>());
          EXPECT_TRUE(it != found.entries.end()) << l;
          if (it == found.entries.end()) continue;
          EXPECT_EQ(it->second.event.id, j["id"]);
          EXPECT_EQ(tw::Json(it->second.relays), j["pending"]);
        }

        std::vector<std::string> later = base;
        later.push_back("--once");
        std::ostringstream out, err;
        Io io{out, err};
        Waiter w;
        w.stop_requested = [] { return false; };
        w.sleep = [](uint64_t) { return false; };
        bool any_held = !source.manual;  // the spool's entries are sent again in any case
        for (const auto& t : targets) any_held = any_held || sent[t] > 0 || found.entries.count(t);
        EXPECT_EQ(run_twmod(later, io, w), any_held ? 1 : 0) << err.str();
        const PendingState after = load_pending_state(dir.file(kPendingFile));
        for (const auto& t : targets) {
          if (source.manual && sent[t] == 0 && !found.entries.count(t)) {
            EXPECT_EQ(drops(t), 0);  // killed before it was held or sent anywhere
            continue;
          }
          EXPECT_EQ(drops(t), sent[t] + 1) << t << "\n" << err.str();
          EXPECT_EQ(after.entries.count(t) ? after.entries.at(t).relays : std::vector<std::string>{},
                    std::vector<std::string>{dropper});
        }
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
          const std::string name = e.path().filename().string();
          EXPECT_FALSE(name.find(".tmp-") != std::string::npos || name == next_name) << name;
        }
        if (next_dropped) {
          EXPECT_NE(err.str().find("twmod: " + dir.file(next_name) + ": незавершённая запись отброшена: "),
                    std::string::npos)
              << err.str();
        }
      }
    }
  }
}
