// twmod ended between its two state writes by a preloaded shim (tests/tools/crash_shim.c) that
// kills it at a chosen rename: the publication and pending records come back both or neither.
#include <gtest/gtest.h>

#include "../support/crash_shim.hpp"
#include "bin/twmod/app.hpp"
#include "bin/twmod/spool.hpp"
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
