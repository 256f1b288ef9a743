// did:key of a secp256k1 compressed public key (multicodec 0xe7 0x01, base58btc).
// The key pair's compressed form itself is `compressed_pubkey_hex` in crypto/keys.hpp.
#pragma once
#include <string>
#include <string_view>

#include "crypto/keys.hpp"
#include "util/result.hpp"

namespace tw {

// "did:key:z…" from 66 hex digits; "compressed pubkey: {}" for bad hex,
// "сжатый публичный ключ должен быть 33 байта" for another length. Not checked to be a point.
Result<std::string> did_key_from_pubkey(std::string_view compressed_hex);

}  // namespace tw

namespace tw {

// The x-only key (64 hex) named by a secp256k1 did:key. Errors: "не did:key: {}",
// "did:key: {}" (base58), "did:key не secp256k1-pub", "pubkey: malformed public key".
Result<std::string> did_key_to_xonly(std::string_view did);

}  // namespace tw
