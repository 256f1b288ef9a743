// NIP-44 v2 encryption: secp256k1 ECDH, HKDF-SHA256, ChaCha20, HMAC-SHA256, padding, base64.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/keys.hpp"
#include "util/result.hpp"

namespace tw {

// x coordinate of own secret × peer key (peer: 64 hex of an x-only key, lifted to even y).
Result<Secret32> ecdh_shared_x(const Secret32& own, std::string_view peer_hex);
// HKDF-extract(salt "nip44-v2", shared x).
Result<Secret32> nip44_conversation_key(const Secret32& own, std::string_view peer_hex);
// Plaintext of 1..65535 bytes; a fresh random nonce per call; base64 payload.
Result<std::string> nip44_encrypt(const Secret32& conversation_key, std::string_view plaintext);
// Lenient as documented: the padding layout and padding bytes are not checked.
Result<std::string> nip44_decrypt(const Secret32& conversation_key, std::string_view payload);

// Padded length of a plaintext of `len` bytes (1..65535).
std::size_t nip44_padded_len(std::size_t len);

namespace nip44_detail {
struct MessageKeys {
  std::array<uint8_t, 32> chacha_key;
  std::array<uint8_t, 12> chacha_nonce;
  std::array<uint8_t, 32> hmac_key;
  ~MessageKeys();
};
void message_keys(const Secret32& conversation_key, const uint8_t* nonce32, MessageKeys& out);
// Encryption with a given nonce: only for the published test vectors.
Result<std::string> encrypt_with_nonce(const Secret32& conversation_key, std::string_view plaintext,
                                       const uint8_t* nonce32);
}  // namespace nip44_detail

}  // namespace tw
