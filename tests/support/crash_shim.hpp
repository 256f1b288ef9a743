// Where the built programs are, the LD_PRELOAD that puts the crash shim under a program, and a run
// of a built program under it.
#pragma once
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace twtest {

inline std::string built_dir() {
  const char* b = std::getenv("TW_BINARY_DIR");
  return b ? b : TW_BINARY_DIR;
}

// LD_PRELOAD for the shim; under AddressSanitizer its runtime (the one this test runs with) first.
inline std::string crash_shim_preload() {
  std::string asan;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    auto at = line.find('/');
    if (at != std::string::npos && line.find("libasan.so", at) != std::string::npos) {
      asan = line.substr(at);
      break;
    }
  }
  const std::string shim = built_dir() + "/libtw_crash_shim.so";
  return asan.empty() ? shim : asan + ":" + shim;
}

// The exit status of the shim's kills (`_exit(137)`).
inline constexpr int kShimKilled = 137;

// This process's environment without the shim's variables (LD_PRELOAD, TW_CRASH_*).
inline std::vector<std::string> environment_without_shim() {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    if (kv.rfind("LD_PRELOAD=", 0) != 0 && kv.rfind("TW_CRASH_", 0) != 0) envs.push_back(kv);
  }
  return envs;
}

// A null-ended array of the strings' characters, for execve (the strings must outlive it).
inline std::vector<char*> exec_array(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The built program `name` with `args`, ended as the shim's `spec` says (TW_CRASH_SHIM), its
// standard output and error written to `output_path`: its exit status (128 + the signal when one
// ended it; -1 when it could not run).
inline int run_under_shim(const std::string& name, std::vector<std::string> args, const std::string& spec,
                          const std::string& output_path) {
  std::string bin = built_dir() + "/" + name;
  std::vector<std::string> envs = environment_without_shim();
  envs.push_back("LD_PRELOAD=" + crash_shim_preload());
  envs.push_back("TW_CRASH_SHIM=" + spec);
  args.insert(args.begin(), bin);
  std::vector<char*> argv = exec_array(args);
  std::vector<char*> envp = exec_array(envs);
  pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace twtest
