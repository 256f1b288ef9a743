// XChaCha20-Poly1305 (IETF) and SHA-256 in the shapes the sealed formats use: the AEAD output is
// the ciphertext followed by the 16-byte tag.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/encoding.hpp"

namespace tw {

inline constexpr std::size_t kAeadKeyBytes = 32;
inline constexpr std::size_t kAeadNonceBytes = 24;
inline constexpr std::size_t kAeadTagBytes = 16;

// Seals `plain` into `out` (plain.size() + 16 bytes). False only when the cipher fails.
bool aead_seal_to(uint8_t* out, const uint8_t* key32, const uint8_t* nonce24, ByteView ad, ByteView plain);
Bytes aead_seal(const uint8_t* key32, const uint8_t* nonce24, ByteView ad, ByteView plain);
// Opens `sealed` into `out` (sealed.size() - 16 bytes). False when the tag does not verify.
bool aead_open_to(uint8_t* out, const uint8_t* key32, const uint8_t* nonce24, ByteView ad, ByteView sealed);
std::optional<Bytes> aead_open(const uint8_t* key32, const uint8_t* nonce24, ByteView ad, ByteView sealed);

using Digest32 = std::array<uint8_t, 32>;
Digest32 sha256(ByteView data);
// Lowercase hex of the SHA-256.
std::string sha256_hex(ByteView data);
inline std::string sha256_hex(std::string_view text) { return sha256_hex(as_bytes(text)); }

// SHA-256 over bytes given in parts.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(ByteView data);
  // Lowercase hex of everything given so far; the stream is spent.
  std::string hex_final();

 private:
  void* ctx_;
};

// Exactly 64 characters of 0-9 and a-f: the only names that become paths in the data directory.
bool is_lower_hex64(std::string_view s);

}  // namespace tw
