// Presentations with key binding ("kb+jwt"): made by the holder, checked by the verifier.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/keys.hpp"
#include "sdjwt/jwt.hpp"

namespace tw::sdjwt {

// For issuer, holder, aud and nonce, an unset or blank value switches that comparison off.
struct VerifyOptions {
  std::optional<std::string> issuer;  // a DID ("did:…") or a hex key
  std::optional<std::string> holder;
  std::optional<std::string> aud;
  std::optional<std::string> nonce;
  // Needed when iss is a did:web; unset or empty, such a token is refused.
  std::optional<std::vector<std::string>> did_web_keys;
  // Unix seconds, in the same unit as exp. The caller must set it: left at 0, no expiry is ever
  // reached.
  int64_t now = 0;
};

// Filled without fetching the list; at least one of idx and slot is set.
struct StatusCheckRef {
  std::optional<uint64_t> idx;
  std::optional<std::string> uri;
  std::optional<std::string> slot;
  std::string issuer;
};

struct VerifiedPresentation {
  std::optional<StatusCheckRef> status;
  // The x-only key that verified the signature, while issuer_did is the iss text.
  std::string issuer_key;
  std::string subject;
  std::optional<std::string> holder;
  std::string issuer_did;
  std::optional<std::string> aud;
  std::optional<std::string> nonce;
  std::map<std::string, Json> claims;
  int64_t iat = 0;
  int64_t exp = 0;
  // True once the holder's signature and sd_hash have matched.
  bool key_bound = false;
  bool did_web = false;
};

Result<std::string> make_presentation(std::string_view credential, const KeyPair& keys,
                                      const std::vector<std::string>& claims, const std::optional<std::string>& aud,
                                      const std::optional<std::string>& nonce, int64_t iat);

Result<VerifiedPresentation> verify_presentation(std::string_view presentation, const VerifyOptions& options);

}  // namespace tw::sdjwt
