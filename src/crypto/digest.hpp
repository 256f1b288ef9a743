// SHA-256 and HMAC-SHA256 over byte strings (OpenSSL).
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tw {

using Digest32 = std::array<uint8_t, 32>;

Digest32 sha256(std::string_view data);
// Lowercase hex of the SHA-256.
std::string sha256_hex(std::string_view data);
// HMAC-SHA256 (RFC 2104).
Digest32 hmac_sha256(std::string_view key, std::string_view message);

}  // namespace tw
