// Where the built programs are, and the LD_PRELOAD that puts the crash shim under a program.
#pragma once
#include <cstdlib>
#include <fstream>
#include <string>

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

}  // namespace twtest
