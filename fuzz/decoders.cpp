// hex, base64, base64url, bech32 and base58btc decoders, with round trips of what decodes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "crypto/keys.hpp"
#include "sdjwt/status_bits.hpp"
#include "util/encoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view t(reinterpret_cast<const char*>(data), size);
  auto h = tw::hex_decode(t);
  if (h && tw::hex_encode(*h).size() != t.size()) std::abort();
  if (auto c = tw::hex_check(t); c.ok() != h.ok() || (!c && c.error() != h.error())) std::abort();
  if (auto b = tw::base64_decode(t); b && tw::base64_encode(*b) != t) std::abort();
  if (auto b = tw::base64url_decode(t); b && tw::base64url_encode(*b) != t) std::abort();
  if (auto b = tw::bech32_decode(t)) (void)tw::bech32_words_to_bytes(b->words);
  // Long texts included: base58 refuses them before its quadratic decode.
  auto b58 = tw::base58btc_decode(t);
  if (b58 && tw::base58btc_encode(*b58) != t) std::abort();
  if (b58 && b58->size() <= 35 && t.size() > tw::base58btc_max_chars(35)) std::abort();
  if (auto c = tw::base58btc_check(t); !c && (b58 || b58.error() != c.error())) std::abort();
  (void)tw::parse_secret_key(t);
  (void)tw::decode_status_bits(t, size * 8);
  return 0;
}
