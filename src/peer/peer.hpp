// A counterpart's key as the user types it (npub1… or 64 hex digits), its npub, and the check
// that a payload names its signer.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.hpp"
#include "util/text.hpp"

namespace tw {

// Trimmed; gives 64 lower-case hex. Errors: "укажите собеседника (npub1… или hex)",
// "npub: {}", "npub должен содержать 32-байтный ключ",
// "собеседник должен быть npub1… или hex (64 символа)".
Result<std::string> parse_peer_pubkey(std::string_view text);

// The payload of an event or rumor of kind `want` whose member `signer_of` names its signer
// (hex compared without case); none for another kind, an unreadable payload or another signer.
template <class P>
std::optional<P> payload_of_signer(uint64_t kind, uint64_t want, std::string_view content, std::string_view signer,
                                   Result<P> (*read)(std::string_view), std::string P::*signer_of) {
  if (kind != want) return std::nullopt;
  auto p = read(content);
  if (!p || ascii_lower((*p).*signer_of) != ascii_lower(signer)) return std::nullopt;
  return std::move(*p);
}
// npub of a stored key, empty text when it is not a valid key.
std::string npub_or_empty(std::string_view hex);

}  // namespace tw
