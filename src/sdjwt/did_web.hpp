// did:web: the document an issuer publishes, and resolving a did:web to its secp256k1 keys.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/keys.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

struct DidDocument {
  std::string did;
  Json document;
  std::string domain;
  std::string path;
};
Json to_value(const DidDocument& d);

struct DidWebResolution {
  std::string did;
  std::string domain;
  std::vector<std::string> keys;   // x-only, 64 hex, document order; never empty
  std::vector<std::string> nostr;  // alsoKnownAs "nostr:" entries, lower-cased
};

// "did:web:" + the domain with ":" written "%3A".
std::string did_web_from_domain(std::string_view domain);

std::optional<DidDocument> did_web_document(const std::optional<std::string>& domain, const KeyPair& keys);

// The next non-empty path part of a did:web ("%3A" decoded), consuming `rest`.
std::optional<std::string> did_web_segments_next(std::string_view& rest);

std::optional<std::string> strip_nostr_prefix(std::string_view text);

// The URL of a did:web document, or an error for a DID that names no usable host.
struct DidWebTarget {
  std::string host;  // may carry ":port"
  bool local = false;
  std::string url;
};
Result<DidWebTarget> did_web_target(std::string_view did);

// Reads a fetched did.json (the body) for `did`; `host` names the domain in messages.
Result<DidWebResolution> did_web_from_body(std::string_view did, const DidWebTarget& target, std::string_view body);

// Fetches and reads the document (15 s, no redirects, body capped at 1 MiB).
Result<DidWebResolution> resolve_did_web(std::string_view did);

}  // namespace tw
