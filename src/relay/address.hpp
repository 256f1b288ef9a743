// A relay address read once, the same way for the check on adding a relay and for the
// connector: what one accepts the other opens.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tw {

struct RelayAddress {
  std::string scheme;       // "ws" or "wss", lower case
  std::string host;         // for the resolver, TLS and messages: lower case, an IDN as punycode,
                            // an IP literal without brackets; empty when the address has none
  bool host_is_ip = false;
  uint16_t port = 0;        // the explicit port, else 80 (ws) or 443 (wss)
  std::string host_header;  // host[:port] as sent in the handshake (an IPv6 literal in brackets)
  std::string target;       // request target: path ("/" when none) and query, percent-escaped
};

// Reads a relay address (white space around it ignored):
// - scheme "ws" or "wss" in any letter case, then "://";
// - user information as url_userinfo reads it (never used): it may not hold "/", "?", "#",
//   "@", "\" or white space, which parsers split differently (an "@" in a path counts as one
//   too, unless user information and a real host and port come before it);
// - a host name (letters, digits, "-", ".", "_"; a name in other scripts is taken as its
//   punycode), an IPv4 address or an IPv6 address in brackets; none is let through here;
// - a port of ASCII digits, 1..65535; "host:" alone means the default;
// - a path and query whose bytes beyond printable ASCII (and those no request target holds) are
//   percent-escaped; a fragment is dropped.
// The error is a Russian reason that never holds the user information; `bad_scheme`, when
// given, tells whether the scheme was what failed (the reason is then the whole message).
Result<RelayAddress> read_relay_address(std::string_view url, bool* bad_scheme = nullptr);

}  // namespace tw
