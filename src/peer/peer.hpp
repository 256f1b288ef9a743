// A counterpart's key as the user types it: npub1… or 64 hex digits.
#pragma once
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tw {

// Trimmed; gives 64 lower-case hex. Errors: "укажите собеседника (npub1… или hex)",
// "npub: {}", "npub должен содержать 32-байтный ключ",
// "собеседник должен быть npub1… или hex (64 символа)".
Result<std::string> parse_peer_pubkey(std::string_view text);

}  // namespace tw
