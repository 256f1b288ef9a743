// SD-JWT credentials and the JWS conventions shared with key-binding JWTs: compact JSON in
// unpadded base64url, BIP-340 signatures over SHA-256 of the signing input ("BIP340-SHA256").
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/keys.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw::sdjwt {

inline constexpr const char* kAlg = "BIP340-SHA256";
inline constexpr const char* kVct = "tarnwick:qualification";

struct StatusListRef {
  uint64_t idx = 0;
  std::string uri;
};

// Ordered (name, JSON value) pairs; one disclosure each.
using ClaimInput = std::vector<std::pair<std::string, Json>>;

struct IssuedSdJwt {
  std::string token;
  std::vector<std::string> claims;
  std::string subject;
  std::string issuer;  // x-only key, 64 hex
  std::optional<StatusListRef> status;
  int64_t exp = 0;
};

struct SdJwtParts {
  std::string jwt;
  std::vector<std::string> disclosures;
  std::optional<std::string> kb_jwt;
  std::string hash_input;
};

// Reader limits for every JSON text inside a token: 128 levels, 16 MiB, the last of
// repeated members wins.
ParseLimits token_json_limits();

// base64url(SHA-256(text)).
std::string b64url_sha256(std::string_view text);

Json jwt_header(std::string_view typ);
std::string b64url_json(const Json& value);
std::string jwt_sign(const KeyPair& keys, std::string_view input);
Status jwt_verify_signature(std::string_view key_hex, std::string_view input, std::string_view signature);
// Even length, hex digits of either case; "не hex: {}" with the whole text.
Result<Bytes> hex_decode(std::string_view text);

SdJwtParts split_presentation(std::string_view text);
Result<Json> jwt_payload(std::string_view jwt);
Result<Json> sd_jwt_payload(std::string_view text);

Result<IssuedSdJwt> issue_sd_jwt(const KeyPair& keys, std::string_view subject, std::string_view holder_key,
                                 const ClaimInput& claims, int64_t iat, int64_t exp,
                                 const std::optional<StatusListRef>& status,
                                 const std::optional<std::string>& did_web);

}  // namespace tw::sdjwt
