// XChaCha20-Poly1305 sealing of small secrets and documents: a fresh 24-byte nonce per value,
// the 16-byte tag after the ciphertext, associated data naming purpose and context.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "util/encoding.hpp"

namespace tw {

inline constexpr std::size_t kSealNonceBytes = 24;
inline constexpr std::size_t kSealTagBytes = 16;

struct Sealed {
  std::array<uint8_t, kSealNonceBytes> nonce{};
  Bytes ciphertext;  // encrypted bytes followed by the tag
};

// key: 32 bytes.
Sealed seal_xchacha(const uint8_t* key, ByteView plain, std::string_view aad);
// None when the nonce is not 24 bytes or the tag does not verify.
std::optional<Bytes> open_xchacha(const uint8_t* key, ByteView nonce, ByteView ciphertext, std::string_view aad);

}  // namespace tw
