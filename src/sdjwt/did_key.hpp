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
