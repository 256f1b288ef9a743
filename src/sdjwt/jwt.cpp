/*
 * Issues SD-JWT credentials and holds the signing, hashing and splitting steps that presentations
 * build on. issue_sd_jwt turns each claim into a salted disclosure, puts the digests into the
 * payload, signs header and payload, and appends the disclosures after "~". split_presentation
 * takes such a text apart again and also works out the text a key-binding JWT has to hash. Reading
 * a payload and checking a signature are separate calls, so jwt_payload by itself says nothing
 * about who wrote the token.
 */
#include "sdjwt/jwt.hpp"

#include <openssl/sha.h>

#include "sdjwt/did_key.hpp"
#include "util/text.hpp"

namespace tw::sdjwt {
namespace {

std::array<uint8_t, 32> sha256(std::string_view text) {
  std::array<uint8_t, 32> md{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md.data());
  return md;
}


}  // namespace

ParseLimits token_json_limits() {
  ParseLimits l;
  l.max_bytes = 16u << 20;
  l.max_depth = 128;
  l.refuse_duplicates = false;
  return l;
}

std::string b64url_sha256(std::string_view text) {
  auto md = sha256(text);
  return base64url_encode(md);
}

Json jwt_header(std::string_view typ) {
  Json h = Json::object();
  h["alg"] = kAlg;
  h["typ"] = std::string(typ);
  return h;
}

// The signature covers this exact text. A checker has to use the characters it received, as
// dumping the parsed JSON again could give other bytes.
std::string b64url_json(const Json& value) { return base64url_encode(as_bytes(dump_compact(value))); }

// The signature is made over the 32-byte digest of the input; jwt_verify_signature has to hash the
// same way.
std::string jwt_sign(const KeyPair& keys, std::string_view input) {
  auto md = sha256(input);
  auto sig = schnorr_sign(keys, md.data());
  return base64url_encode(sig);
}

Result<Bytes> hex_decode(std::string_view text) {
  // The tw:: qualifier is needed: inside this namespace the plain name is this function, which
  // would call itself.
  auto b = tw::hex_decode(text);
  if (!b) return errf("не hex: {}", text);
  return b;
}

// `key_hex` is the x-only key, and `input` is the header and payload text with the dot between
// them.
Status jwt_verify_signature(std::string_view key_hex, std::string_view input, std::string_view signature) {
  TW_TRY(Bytes key, hex_decode(key_hex));
  // The size test comes first because the key is passed on as a bare pointer without a length. The
  // 64-byte test on the signature serves the same purpose.
  if (key.size() != 32 || !xonly_pubkey_valid(key.data())) return err("pubkey: malformed public key");
  auto sig = base64url_decode(signature);
  if (!sig) return errf("подпись: {}", sig.error());
  if (sig->size() != 64) return err("подпись: malformed signature");
  auto md = sha256(input);
  if (!schnorr_verify(sig->data(), md.data(), key.data())) return err("подпись: signature failed verification");
  return ok_status();
}

// Splits at each "~"; the first piece is the JWT. "a.b.c~d1~" gives one disclosure and no key
// binding, while "a.b.c~d1~x.y.z" gives the same disclosure with x.y.z as the KB-JWT.
SdJwtParts split_presentation(std::string_view text) {
  std::string_view t = trim_ws(text);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t p = t.find('~', start);
    if (p == std::string_view::npos) {
      pieces.push_back(t.substr(start));
      break;
    }
    pieces.push_back(t.substr(start, p - start));
    start = p + 1;
  }
  SdJwtParts parts;
  parts.jwt = std::string(pieces[0]);
  const std::size_t n = pieces.size();
  // Base64url has no ".", so a dot in the last piece tells a KB-JWT from a disclosure whose
  // closing "~" was left off.
  const bool has_kb = n > 1 && !pieces[n - 1].empty() && pieces[n - 1].find('.') != std::string_view::npos;
  for (std::size_t i = 1; i < n; ++i) {
    if (pieces[i].empty()) continue;
    if (has_kb && i == n - 1) {
      parts.kb_jwt = std::string(pieces[i]);
    } else {
      parts.disclosures.emplace_back(pieces[i]);
    }
  }
  if (has_kb) {
    // Everything before the KB-JWT is kept piece by piece, empty pieces included, because the
    // holder's sd_hash covers the text as sent.
    for (std::size_t i = 0; i + 1 < n; ++i) {
      parts.hash_input.append(pieces[i]);
      parts.hash_input.push_back('~');
    }
  } else {
    parts.hash_input = parts.jwt + "~";
    for (const auto& d : parts.disclosures) parts.hash_input += d + "~";
  }
  return parts;
}

// Takes the text between the first and second dot, or to the end if there is no second one. No
// signature is checked.
Result<Json> jwt_payload(std::string_view jwt) {
  std::size_t dot = jwt.find('.');
  if (dot == std::string_view::npos) return err("JWT: нет payload");
  std::string_view rest = jwt.substr(dot + 1);
  std::string_view part = rest.substr(0, rest.find('.'));
  auto raw = base64url_decode(part);
  if (!raw) return errf("JWT payload: {}", raw.error());
  std::string_view text(reinterpret_cast<const char*>(raw->data()), raw->size());
  auto v = parse_json(text, token_json_limits());
  if (!v) return errf("JWT payload: {}", v.error());
  return v;
}

Result<Json> sd_jwt_payload(std::string_view text) { return jwt_payload(split_presentation(text).jwt); }

Result<IssuedSdJwt> issue_sd_jwt(const KeyPair& keys, std::string_view subject, std::string_view holder_key,
                                 const ClaimInput& claims, int64_t iat, int64_t exp,
                                 const std::optional<StatusListRef>& status,
                                 const std::optional<std::string>& did_web) {
  IssuedSdJwt out;
  out.subject = ascii_lower(trimmed(subject));
  const std::string holder = ascii_lower(trimmed(holder_key));
  Json sd = Json::array();
  std::vector<std::string> disclosures;
  for (const auto& [raw_name, value] : claims) {
    std::string name = trimmed(raw_name);
    // A blank name is dropped without an error; out.claims lists the names that were issued.
    if (name.empty()) continue;
    // Each claim gets its own random salt. Without it, a hidden value could be found by hashing
    // likely guesses and comparing them with _sd.
    uint8_t salt[16];
    random_bytes(salt, sizeof salt);
    Json arr = Json::array({base64url_encode(ByteView(salt, sizeof salt)), name, value});
    std::string disclosure = base64url_encode(as_bytes(dump_compact(arr)));
    // The digest is taken over the base64url text, not the JSON inside it, and verify_presentation
    // hashes the same form.
    sd.push_back(b64url_sha256(disclosure));
    disclosures.push_back(std::move(disclosure));
    out.claims.push_back(std::move(name));
  }
  out.issuer = pubkey_hex(keys);
  // An x-only key stands for the point with even y, hence the "02" prefix. This did:key is the
  // default issuer, and a blank did_web leaves it in place.
  TW_TRY(std::string iss, did_key_from_pubkey("02" + out.issuer));
  if (did_web) {
    std::string w = trimmed(*did_web);
    if (!w.empty()) iss = std::move(w);
  }
  Json payload = Json::object();
  payload["_sd"] = std::move(sd);
  payload["_sd_alg"] = "sha-256";
  payload["cnf"] = Json{{"k", holder}};
  // Zero or less means no expiry: the member is left out, and the verifier reads a missing exp as
  // 0.
  if (exp > 0) payload["exp"] = exp;
  payload["iat"] = iat;
  payload["iss"] = iss;
  if (status) payload["status"] = Json{{"status_list", Json{{"idx", status->idx}, {"uri", status->uri}}}};
  payload["sub"] = out.subject;
  payload["vct"] = kVct;
  std::string input = b64url_json(jwt_header("vc+sd-jwt")) + "." + b64url_json(payload);
  std::string token = input + "." + jwt_sign(keys, input) + "~";
  for (const auto& d : disclosures) token += d + "~";
  out.token = std::move(token);
  out.status = status;
  out.exp = exp;
  return out;
}

}  // namespace tw::sdjwt
