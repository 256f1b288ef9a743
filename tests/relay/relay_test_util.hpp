// Shared bits of the relay tests: a migrated database in a temp folder, a test key, the log
// of the scriptable relay.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/peer_process.hpp"
#include "crypto/keys.hpp"
#include "db/open.hpp"
#include "util/json.hpp"

namespace tw::test {

struct TestDb {
  TempDir dir;
  Db db;
  TestDb() {
    auto opened = db_open(dir.file("tarnwick.db"));
    if (!opened) throw std::runtime_error(opened.error());
    db = std::move(*opened);
    if (auto st = migrate_schema(db); !st) throw std::runtime_error(st.error());
    if (auto st = seed_defaults(db); !st) throw std::runtime_error(st.error());
  }
};

inline KeyPair test_keys(uint8_t fill = 7) {
  uint8_t sk[32];
  std::fill(sk, sk + 32, fill);
  return *KeyPair::from_secret(sk);
}

// Every JSON line of the scriptable relay's --log file.
inline std::vector<Json> read_log(const std::string& path) {
  std::vector<Json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

// The client messages of one kind ("REQ", "AUTH", "EVENT") in the log, in order.
inline std::vector<Json> logged(const std::string& path, const std::string& type) {
  std::vector<Json> out;
  for (auto& l : read_log(path))
    if (l.contains("msg") && l["msg"].is_array() && !l["msg"].empty() && l["msg"][0] == type) out.push_back(l["msg"]);
  return out;
}

// As `logged`, once the relay has logged at least `count` of them or `within` has passed: the
// relay writes each message as it reads it, which may be after the client has moved on (a CLOSE
// sent just before the client hangs up).
inline std::vector<Json> logged_at_least(const std::string& path, const std::string& type, std::size_t count,
                                         std::chrono::milliseconds within = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto got = logged(path, type);
    if (got.size() >= count || std::chrono::steady_clock::now() >= end) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tw::test
