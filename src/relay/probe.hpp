// Reachability probe of a relay: its address read as the connector reads it, name resolution
// of its host and a plain TCP connect with a time-out. No TLS, WebSocket or Nostr message is sent.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

struct ProbeLimits {
  std::chrono::milliseconds resolve{5000};  // name resolution as a whole
  std::chrono::milliseconds connect{2000};  // each connect attempt
  int max_addresses = 3;
};

struct ProbeOutcome {
  std::string status;                 // "online", "offline" or "unknown"
  std::optional<int64_t> latency_ms;  // only when online
};

// Resolves and connects to the first accepting address (at most `max_addresses`); latency
// runs from the first attempt to the accepted one, in whole milliseconds.
ProbeOutcome probe_tcp(const std::string& host, uint16_t port, const ProbeLimits& limits = {});

// read_relay_address, then probe_tcp on its host and port. Without network access: an address
// without a host is "unknown", one the connector cannot read (it never opens it) "offline".
ProbeOutcome probe_relay(std::string_view url, const ProbeLimits& limits = {});

}  // namespace tw
