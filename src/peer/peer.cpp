/*
 * Turns a key typed by the user into lowercase hex, and a stored hex key into its npub.
 */
#include "peer/peer.hpp"

#include "crypto/event.hpp"
#include "util/encoding.hpp"
#include "util/text.hpp"

namespace tw {

Result<std::string> parse_peer_pubkey(std::string_view text) {
  std::string_view t = trim_ws(text);
  if (t.empty()) return err("укажите собеседника (npub1… или hex)");
  // Text of 64 characters that are not all hex falls through to the npub test instead of failing
  // here.
  if (t.size() == 64) {
    bool hex = true;
    for (char c : t) hex = hex && is_hex_digit(c);
    if (hex) return ascii_lower(t);
  }
  if (t.starts_with("npub1")) {
    auto b = bech32_decode(t);
    if (!b) return errf("npub: {}", b.error());
    // Bech32 splits at the last 1, so text starting with npub1 can still decode to a longer
    // prefix.
    if (b->hrp != "npub") return errf("npub: invalid human-readable part `{}`", b->hrp);
    auto bytes = bech32_words_to_bytes(b->words);
    if (!bytes) return errf("npub: {}", bytes.error());
    if (bytes->size() != 32) return err("npub должен содержать 32-байтный ключ");
    return hex_encode(*bytes);
  }
  return err("собеседник должен быть npub1… или hex (64 символа)");
}

std::string npub_or_empty(std::string_view hex) { return npub_encode(hex).value_or(""); }

}  // namespace tw
