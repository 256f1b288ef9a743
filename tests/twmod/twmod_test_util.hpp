// Shared bits of the twmod tests: a run context over a temp state directory with captured
// output, fixed keys, and a pull of what a relay holds.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../support/peer_process.hpp"
#include "bin/twmod/context.hpp"
#include "crypto/event.hpp"
#include "relay/fetch.hpp"
#include "util/json.hpp"

namespace tw::twmod::test {

inline KeyPair keys_of(uint8_t fill) {
  uint8_t sk[32];
  std::fill(sk, sk + 32, fill);
  return *KeyPair::from_secret(sk);
}

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// Options first, then the context that refers to them.
struct Pass {
  tw::test::TempDir dir;
  TwmodOptions opts;
  std::ostringstream out, err;
  Io io{out, err};
  std::unique_ptr<Context> ctx;

  explicit Pass(std::vector<std::string> relays) {
    opts.relays = std::move(relays);
    opts.state_dir = dir.path();
  }
  Context& start(std::optional<KeyPair> key = keys_of(0x11)) {
    ctx = std::make_unique<Context>(opts, io);
    if (key) {
      ctx->own_pubkey = pubkey_hex(*key);
      ctx->key = std::move(*key);
    }
    ctx->paths = make_paths(opts.state_dir);
    return *ctx;
  }
  std::vector<std::string> out_lines() const { return lines_of(out.str()); }
  std::vector<std::string> err_lines() const { return lines_of(err.str()); }
  std::string file(const char* name) const { return slurp(dir.file(name)); }
  void clear_output() {
    out.str("");
    err.str("");
  }
};

// The events a relay holds for the given ids.
inline std::vector<Event> held(const std::string& url, const std::vector<std::string>& ids) {
  auto got = relay_fetch_multi(url, Json{{"ids", ids}}, std::chrono::milliseconds(5000), true);
  EXPECT_TRUE(got.ok()) << got.error();
  std::vector<Event> out;
  if (got)
    for (auto& f : *got) out.push_back(f.event);
  return out;
}

}  // namespace tw::twmod::test
