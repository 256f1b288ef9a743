// HMAC-SHA256 (RFC 2104) over byte strings; SHA-256 itself is in crypto/aead.
#pragma once
#include <string_view>

#include "crypto/aead.hpp"

namespace tw {

Digest32 hmac_sha256(std::string_view key, std::string_view message);

}  // namespace tw
