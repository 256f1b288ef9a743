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
  if (auto h = tw::hex_decode(t); h && tw::hex_encode(*h).size() != t.size()) std::abort();
  if (auto b = tw::base64_decode(t); b && tw::base64_encode(*b) != t) std::abort();
  if (auto b = tw::base64url_decode(t); b && tw::base64url_encode(*b) != t) std::abort();
  if (auto b = tw::bech32_decode(t)) (void)tw::bech32_words_to_bytes(b->words);
  if (size < 200) {
    if (auto b = tw::base58btc_decode(t); b && tw::base58btc_encode(*b) != t) std::abort();
  }
  (void)tw::parse_secret_key(t);
  (void)tw::decode_status_bits(t, size * 8);
  return 0;
}
