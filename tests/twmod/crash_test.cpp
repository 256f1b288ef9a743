// twmod ended between its two state writes by a preloaded shim (tests/tools/crash_shim.c) that
// kills it at a chosen rename: the publication and pending records come back both or neither.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../support/crash_shim.hpp"
#include "bin/twmod/app.hpp"
#include "bin/twmod/spool.hpp"
#include "crypto/aead.hpp"
#include "twmod_test_util.hpp"

extern char** environ;

using namespace tw::twmod;
using namespace tw::twmod::test;

namespace {


// The twmod program with `args`, ended by the shim as `spec` says; its exit status.
int twmod_killed(std::vector<std::string> args, const std::string& spec, const std::string& err_path) {
  const std::string bin = twtest::built_dir() + "/twmod";
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    if (kv.rfind("LD_PRELOAD=", 0) != 0 && kv.rfind("TW_CRASH_", 0) != 0) envs.push_back(kv);
  }
  envs.push_back("LD_PRELOAD=" + twtest::crash_shim_preload());
  envs.push_back("TW_CRASH_SHIM=" + spec);
  std::vector<char*> argv{const_cast<char*>(bin.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || ::dup2(err, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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

// A --manual attestation to a serving relay and one that keeps nothing, killed before and after
// each rename of its state writes. Once it was sent anywhere, or a log line names the relay that
// keeps nothing, a later pass sends it there, and the state holds it for that relay; the later
// pass removes the killed run's temp files and puts its ".next" in place or names it.
TEST(TwmodCrash, AKilledManualAttestationIsHeldForWhatItsLogSays) {
  tw::test::PeerProcess real("real-relay.mjs");
  tw::test::TempDir logs;
  const std::string relay_log = logs.file("relay.log");
  tw::test::PeerProcess scripted("relay.mjs", {"--log", relay_log});
  const std::string dropper = scripted.url("/okdrop");
  const std::string next_name = std::string(kPendingFile) + ".next";
  int made = 0;
  for (const std::string when : {"before", "after"}) {
    for (int n = 1;; ++n) {
      ASSERT_LT(n, 30) << "the run was never left to end";
      SCOPED_TRACE(when + " rename " + std::to_string(n));
      const std::string target = fmt::format("{:064x}", ++made);
      auto drops = [&] {
        int k = 0;
        for (const auto& l : lines_of(slurp(relay_log))) {
          auto j = tw::Json::parse(l);
          if (j.value("mode", "") == "okdrop" && j.contains("msg") && j["msg"][0] == "EVENT" &&
              j["msg"][1]["tags"][0][1] == target)
            ++k;
        }
        return k;
      };
      tw::test::TempDir dir;
      const std::vector<std::string> base = {"--nsec", std::string(64, '1'), "--state-dir", dir.path(),
                                             "--relay", real.url(),          "--relay",     dropper};
      std::vector<std::string> manual = base;
      manual.insert(manual.end(), {"--manual", target, "--action", "block"});
      const int code = twmod_killed(manual, "rename:*:" + std::to_string(n) + ":" + when, logs.file("killed.txt"));
      if (code != 137) {  // past the last rename: a whole run
        EXPECT_EQ(code, 1) << slurp(logs.file("killed.txt"));
        EXPECT_GT(n, 1);
        break;
      }
      const int sent = drops();
      const auto logged = lines_of(slurp(dir.file(kLogFile)));
      const bool next_left = std::filesystem::exists(dir.file(next_name));
      const std::string next_text = slurp(dir.file(next_name));

      std::vector<std::string> later = base;
      later.push_back("--once");
      std::ostringstream out, err;
      Io io{out, err};
      Waiter w;
      w.stop_requested = [] { return false; };
      w.sleep = [](uint64_t) { return false; };
      // What the next start finds held: the pending file, or a ".next" written with the
      // publication state as it is (put in place at start).
      bool next_in_place = false;
      if (auto j = tw::parse_json(next_text); next_left && j && j->is_object())
        if (auto h = j->find("published"); h != j->end() && h->is_string())
          next_in_place = h->get<std::string>() == tw::sha256_hex(slurp(dir.file(kPublishedFile)));
      const bool held = sent > 0 || !logged.empty() || slurp(dir.file(kPendingFile)).find(target) != std::string::npos ||
                        (next_in_place && next_text.find(target) != std::string::npos);
      EXPECT_EQ(run_twmod(later, io, w), held ? 1 : 0) << err.str();
      EXPECT_EQ(drops(), sent + (held ? 1 : 0)) << err.str();
      if (held) {
        auto pending = parse_pending_state(slurp(dir.file(kPendingFile)));
        const PendingSend* kept = pending && pending->entries.count(target) ? &pending->entries.at(target) : nullptr;
        EXPECT_TRUE(kept) << "not held for the relay that keeps nothing";
        if (kept) {
          EXPECT_EQ(kept->relays, std::vector<std::string>{dropper});
          for (const auto& l : logged) EXPECT_EQ(tw::Json::parse(l)["id"], kept->event.id);
        }
      }
      for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = e.path().filename().string();
        EXPECT_FALSE(name.find(".tmp-") != std::string::npos || name == next_name) << name;
      }
      if (next_left && !next_in_place) {
        EXPECT_NE(err.str().find("twmod: " + dir.file(next_name) + ": незавершённая запись отброшена: "),
                  std::string::npos)
            << err.str();
      }
    }
  }
}
