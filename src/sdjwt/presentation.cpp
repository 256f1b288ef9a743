/*
 * Makes and checks presentations: a credential with chosen disclosures and a KB-JWT signed by the
 * holder. make_presentation filters the disclosures, hashes the resulting text and signs that hash
 * together with audience and nonce. verify_presentation follows the chain from the other end:
 * issuer signature, expiry, disclosure digests against the signed _sd, then the holder's signature
 * against the key in cnf. It does no network traffic, so the caller supplies did:web keys and the
 * current time and follows up the returned status reference.
 */
#include "sdjwt/presentation.hpp"

#include <set>

#include "sdjwt/did_key.hpp"
#include "util/text.hpp"

namespace tw::sdjwt {
namespace {


// A trimmed option text, none when empty.
std::optional<std::string> given(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t(trim_ws(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

// Null means that obj is not an object or lacks the key; a member holding JSON null gives a real
// pointer. The pointer refers into obj and lasts no longer than it does.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& obj, const char* key) {
  const Json* m = member(obj, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

int64_t i64_member(const Json& obj, const char* key) {
  const Json* m = member(obj, key);
  if (m == nullptr) return 0;
  // is_number_integer is true for signed and unsigned values alike, so the two are told apart
  // before reading.
  if (m->is_number_integer() && !m->is_number_unsigned()) return m->get<int64_t>();
  if (m->is_number_unsigned()) {
    uint64_t u = m->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
  }
  return 0;
}

std::optional<std::string> holder_of(const Json& payload) {
  const Json* cnf = member(payload, "cnf");
  if (cnf == nullptr || !cnf->is_object()) return std::nullopt;
  return string_member(*cnf, "k");
}

// The expected form is [salt, name, value], but the shape is not checked here; each caller tests
// it before using an element.
Result<Json> decode_disclosure(std::string_view d) {
  auto raw = base64url_decode(d);
  if (!raw) return errf("disclosure: {}", raw.error());
  auto v = parse_json(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()), token_json_limits());
  if (!v) return errf("disclosure: {}", v.error());
  return v;
}

// Splits "input.signature" at the last ".".
bool split_signed(std::string_view jwt, std::string_view& input, std::string_view& sig) {
  std::size_t p = jwt.rfind('.');
  if (p == std::string_view::npos) return false;
  input = jwt.substr(0, p);
  sig = jwt.substr(p + 1);
  return true;
}

// Only collects the reference; whether the credential is revoked is left to the caller. None is
// returned when there is neither a usable idx nor a slot, since nothing would say which entry to
// look up.
std::optional<StatusCheckRef> status_of(const Json& payload, const std::string& issuer) {
  const Json* st = member(payload, "status");
  if (st == nullptr || !st->is_object()) return std::nullopt;
  const Json* sl = member(*st, "status_list");
  if (sl == nullptr || !sl->is_object()) return std::nullopt;
  StatusCheckRef r;
  r.issuer = issuer;
  if (const Json* idx = member(*sl, "idx"); idx && idx->is_number_integer()) {
    // A negative idx is left unset instead of wrapping to a huge unsigned number.
    if (idx->is_number_unsigned()) r.idx = idx->get<uint64_t>();
    else if (idx->get<int64_t>() >= 0) r.idx = static_cast<uint64_t>(idx->get<int64_t>());
  }
  r.uri = string_member(*sl, "uri");
  r.slot = string_member(*sl, "slot");
  if (!r.idx && !r.slot) return std::nullopt;
  return r;
}

}  // namespace

// An empty `claims` list discloses everything. Requested names that the credential lacks are
// ignored without an error.
Result<std::string> make_presentation(std::string_view credential, const KeyPair& keys,
                                      const std::vector<std::string>& claims, const std::optional<std::string>& aud,
                                      const std::optional<std::string>& nonce, int64_t iat) {
  SdJwtParts parts = split_presentation(credential);
  TW_TRY(Json payload, jwt_payload(parts.jwt));
  auto holder = holder_of(payload);
  if (!holder) return err("в токене нет cnf — неизвестен ключ держателя");
  // The verifier checks the KB-JWT against the key in cnf, so signing with another key would give
  // a presentation that cannot pass.
  if (!ascii_iequal(*holder, pubkey_hex(keys))) return err("токен выпущен на другого держателя");
  std::set<std::string> wanted;
  for (const auto& c : claims) wanted.insert(std::string(trim_ws(c)));
  std::vector<std::string> kept;
  for (const auto& d : parts.disclosures) {
    TW_TRY(Json arr, decode_disclosure(d));
    std::string name;
    if (arr.is_array() && arr.size() >= 2 && arr[1].is_string()) name = arr[1].get<std::string>();
    if (claims.empty() || wanted.count(name)) kept.push_back(d);
  }
  // Rebuilt from the JWT and the kept disclosures, so a KB-JWT already attached to the credential
  // is left behind.
  std::string prefix = parts.jwt + "~";
  for (const auto& d : kept) prefix += d + "~";
  Json kb = Json::object();
  kb["aud"] = aud ? Json(*aud) : Json(nullptr);
  kb["iat"] = iat;
  kb["nonce"] = nonce ? Json(*nonce) : Json(nullptr);
  // The hash must cover exactly the text placed before the KB-JWT. split_presentation recovers
  // that text as hash_input, so any change to `prefix` after this point breaks verification.
  kb["sd_hash"] = b64url_sha256(prefix);
  std::string input = b64url_json(jwt_header("kb+jwt")) + "." + b64url_json(kb);
  return prefix + input + "." + jwt_sign(keys, input);
}

// The payload is read before its signature is checked, because iss is needed to find the key.
// Nothing read from it is returned until a signature has matched.
Result<VerifiedPresentation> verify_presentation(std::string_view presentation, const VerifyOptions& options) {
  SdJwtParts parts = split_presentation(presentation);
  if (parts.jwt.empty() || parts.jwt.find('.') == std::string::npos) return err("не похоже на SD-JWT");
  TW_TRY(Json payload, jwt_payload(parts.jwt));
  std::string vct = string_member(payload, "vct").value_or("");
  if (vct != kVct) return errf("vct «{}» — не квалификация tarnwick", vct);
  std::string iss = string_member(payload, "iss").value_or("");
  if (iss.empty()) return err("в токене нет iss");

  VerifiedPresentation out;
  out.issuer_did = iss;
  std::vector<std::string> keys;
  // A did:web issuer needs keys resolved beforehand, for example the `keys` of a DidWebResolution.
  // A did:key carries its own key and needs no lookup.
  if (iss.rfind("did:web:", 0) == 0) {
    if (!options.did_web_keys || options.did_web_keys->empty())
      return errf("издатель {}: нужны ключи did:web (резолв не выполнен)", iss);
    keys = *options.did_web_keys;
    out.did_web = true;
  } else {
    TW_TRY(std::string k, did_key_to_xonly(iss));
    keys.push_back(std::move(k));
  }
  std::string_view input, sig;
  if (!split_signed(parts.jwt, input, sig)) return err("JWT: нет подписи");
  std::string last_error;
  // A did:web document may list several keys, and one that verifies is enough. If none does, the
  // error of the last key tried is reported.
  for (const auto& k : keys) {
    auto v = jwt_verify_signature(k, input, sig);
    if (v) {
      out.issuer_key = k;
      break;
    }
    last_error = v.error();
  }
  if (out.issuer_key.empty()) return err(last_error);

  if (auto want = given(options.issuer)) {
    // A wanted value starting with "did:" is compared with iss, anything else with the key that
    // verified the signature.
    const std::string& side = want->rfind("did:", 0) == 0 ? iss : out.issuer_key;
    if (!ascii_iequal(*want, side)) return errf("издатель {} ≠ ожидаемого", side);
  }
  out.subject = ascii_lower(string_member(payload, "sub").value_or(""));
  out.iat = i64_member(payload, "iat");
  out.exp = i64_member(payload, "exp");
  // The second named by exp still counts as valid: exp 100 passes at now 100 and fails at 101.
  if (out.exp > 0 && out.exp < options.now) return err("срок квалификации истёк");

  std::set<std::string> digests;
  // If _sd is missing or not an array the set stays empty, and any disclosure is then refused
  // below.
  if (const Json* sd = member(payload, "_sd"); sd && sd->is_array())
    for (const auto& d : *sd)
      if (d.is_string()) digests.insert(d.get<std::string>());
  for (const auto& d : parts.disclosures) {
    // The digest ties the disclosure to the signed payload, so this comes before its content is
    // decoded. Digests left without a disclosure are claims the holder chose to hide, and are no
    // error.
    if (!digests.count(b64url_sha256(d))) return err("disclosure не соответствует _sd (подмена?)");
    TW_TRY(Json arr, decode_disclosure(d));
    if (!arr.is_array() || arr.size() < 2 || !arr[1].is_string()) return err("disclosure без имени claim");
    // A two-element disclosure is accepted and its value reads as null.
    out.claims[arr[1].get<std::string>()] = arr.size() >= 3 ? arr[2] : Json(nullptr);
  }

  out.holder = holder_of(payload);
  if (auto want = given(options.holder)) {
    if (!out.holder) return err("в токене нет cnf — нельзя проверить держателя");
    if (!ascii_iequal(*want, *out.holder)) return errf("держатель {} ≠ ожидаемого", *out.holder);
  }

  // cnf and KB-JWT go together: either one without the other is refused. A token with neither
  // passes, with key_bound left false.
  if (!parts.kb_jwt) {
    if (out.holder) return err("нет KB-JWT: предъявление не подписано держателем");
  } else {
    if (!out.holder) return err("KB-JWT без cnf — нечем проверить");
    std::string_view kb_input, kb_sig;
    if (!split_signed(*parts.kb_jwt, kb_input, kb_sig)) return err("KB-JWT: нет подписи");
    TW_CHECK(jwt_verify_signature(*out.holder, kb_input, kb_sig));
    TW_TRY(Json kb, jwt_payload(*parts.kb_jwt));
    // Adding, dropping or reordering disclosures changes hash_input and fails here. A missing
    // sd_hash reads as none and never equals the computed one.
    if (string_member(kb, "sd_hash") != std::optional<std::string>(b64url_sha256(parts.hash_input)))
      return err("sd_hash KB-JWT не сходится");
    const Json* aud = member(kb, "aud");
    // aud may be a string or an array; in an array one equal element is enough. The comparison is
    // exact, including case.
    if (auto want = given(options.aud)) {
      bool match = false;
      if (aud && aud->is_string()) match = aud->get<std::string>() == *want;
      if (aud && aud->is_array())
        for (const auto& a : *aud)
          if (a.is_string() && a.get<std::string>() == *want) match = true;
      if (!match) return errf("KB-JWT: аудитория не совпадает с «{}»", *want);
    }
    if (auto want = given(options.nonce)) {
      // Both sides are optionals and `want` is set here, so a missing nonce fails as well.
      if (string_member(kb, "nonce") != want) return err("KB-JWT: nonce не совпадает");
    }
    out.key_bound = true;
    // An aud that is not a string, such as an array, is returned as compact JSON text.
    if (aud && !aud->is_null()) out.aud = aud->is_string() ? aud->get<std::string>() : dump_compact(*aud);
    out.nonce = string_member(kb, "nonce");
  }
  out.status = status_of(payload, out.issuer_key);
  return out;
}

}  // namespace tw::sdjwt
