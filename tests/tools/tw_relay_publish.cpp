// Publishes fresh signed events to the given relays with publish_to_relays and prints one JSON
// line per round: {"relays": n, "wallMs": ..., "slowestMs": ..., "ok": ...}.
// Usage: tw_relay_publish ROUNDS URL...
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/event.hpp"
#include "relay/publish.hpp"
#include "util/time.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tw_relay_publish ROUNDS URL...\n");
    return 2;
  }
  // atoi yields 0 for text that is not a number, so such a ROUNDS runs no round, prints nothing
  // and exits with 0.
  int rounds = std::atoi(argv[1]);
  std::vector<tw::RelayRow> relays;
  for (int i = 2; i < argc; ++i) relays.push_back(tw::RelayRow{argv[i], true, true});
  tw::KeyPair keys = tw::KeyPair::generate();
  for (int r = 0; r < rounds; ++r) {
    // The round number in the content gives each round its own event id, even when two rounds fall
    // in the same second.
    auto ev = tw::sign_event(keys, 1, {}, "bench " + std::to_string(r), static_cast<uint64_t>(tw::unix_now()));
    auto start = std::chrono::steady_clock::now();
    auto res = tw::publish_to_relays(relays, ev);
    auto wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!res) {
      std::fprintf(stderr, "%s\n", res.error().c_str());
      return 1;
    }
    uint64_t slowest = 0;
    int ok = 0;
    for (auto& x : *res) {
      slowest = std::max(slowest, x.latencyMs);
      // A relay adds one only when both flags are set. With latencies of 40 and 90 ms, slowest
      // ends at 90, to be set beside the wall time of the whole call.
      ok += x.publishOk && x.readBackVerified;
    }
    std::printf("{\"relays\":%zu,\"wallMs\":%.2f,\"slowestMs\":%llu,\"ok\":%d}\n", relays.size(), wall,
                static_cast<unsigned long long>(slowest), ok);
  }
  return 0;
}
