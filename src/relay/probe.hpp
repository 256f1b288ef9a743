// Reachability probe of a relay: its URL reduced to a host and port, name resolution and
// a plain TCP connect with a time-out. No TLS, WebSocket or Nostr message is sent.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

struct ProbeAddress {
  std::string host;  // empty: nothing to probe
  uint16_t port = 443;
};

// "wss://" (default port 443) or "ws://" (80) is dropped, any other text is taken whole
// (443); trailing "/" removed; a last ":" followed by digits only splits off the port (no
// digits or above 65535: the default). Anything else stays part of the host.
ProbeAddress relay_probe_address(std::string_view url);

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

// relay_probe_address, then probe_tcp; an empty host is "unknown" without network access.
ProbeOutcome probe_relay(std::string_view url, const ProbeLimits& limits = {});

}  // namespace tw
