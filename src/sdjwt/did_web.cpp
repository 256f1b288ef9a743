/*
 * Builds the did.json document that ties a domain to a secp256k1 key, and goes the other way, from
 * a did:web text to the keys its document lists. Resolving runs in three stages: did_web_target
 * turns the DID into a URL, resolve_did_web fetches that URL, and did_web_from_body checks the
 * document and gathers its keys through key_of_method. The first and last stages do no network
 * traffic, so each can be called on its own. Keys come out as x-only hex whichever encoding the
 * document used, and nothing is cached between calls.
 */
#include "sdjwt/did_web.hpp"

#include <cstdlib>

#include "net/http.hpp"
#include "sdjwt/did_key.hpp"
#include "sdjwt/jwt.hpp"
#include "util/encoding.hpp"
#include "util/text.hpp"

namespace tw {
namespace {

constexpr std::size_t kDidDocumentMax = 1u << 20;

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty pattern matches at every position and the
// loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

// Decodes the colon escape and nothing else; other percent escapes stay as written.
std::string decode_colons(std::string_view s) {
  return replace_all(replace_all(std::string(s), "%3A", ":"), "%3a", ":");
}


// A host (with an optional port) that can only name a host: no user info, path, query,
// fragment, white space or control characters.
bool plain_host(std::string_view host) {
  if (host.empty() || host[0] == ':') return false;
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@') return false;
  }
  return true;
}

// Gives the x coordinate as 64 hex digits, or none. The first encoding found decides: a
// publicKeyMultibase string or a publicKeyJwk that fails its checks ends the search, even if a
// publicKeyHex follows.
std::optional<std::string> key_of_method(const Json& m) {
  if (auto it = m.find("publicKeyMultibase"); it != m.end() && it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    // The length is checked before decoding, because base58 work grows with the square of the
    // input length.
    if (s.empty() || s[0] != 'z' || s.size() - 1 > base58btc_max_chars(35)) return std::nullopt;
    auto raw = base58btc_decode(std::string_view(s).substr(1));
    // The 35 bytes are the two prefix bytes that did_web_document also writes, one parity byte and
    // the 32-byte x, so the copy below starts at offset 3.
    if (!raw || raw->size() != 35 || (*raw)[0] != 0xe7 || (*raw)[1] != 0x01) return std::nullopt;
    return hex_encode(ByteView(raw->data() + 3, 32));
  }
  if (auto it = m.find("publicKeyJwk"); it != m.end()) {
    if (!it->is_object()) return std::nullopt;
    auto crv = it->find("crv");
    auto x = it->find("x");
    if (crv == it->end() || !crv->is_string() || crv->get_ref<const std::string&>() != "secp256k1") return std::nullopt;
    if (x == it->end() || !x->is_string()) return std::nullopt;
    auto raw = base64url_decode(x->get_ref<const std::string&>());
    if (!raw || raw->size() != 32) return std::nullopt;
    return hex_encode(*raw);
  }
  if (auto it = m.find("publicKeyHex"); it != m.end() && it->is_string()) {
    auto raw = tw::hex_decode(trim_ws(it->get_ref<const std::string&>()));
    if (!raw) return std::nullopt;
    if (raw->size() == 32) return hex_encode(*raw);
    // 33 and 65 bytes are the compressed and uncompressed point forms. Both put one tag byte
    // before x, so bytes 1 to 32 are taken.
    if (raw->size() == 33 || raw->size() == 65) return hex_encode(ByteView(raw->data() + 1, 32));
  }
  return std::nullopt;
}

// A variable that is set but empty gives an empty string, not none.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

Json to_value(const DidDocument& d) {
  Json o = Json::object();
  o["did"] = d.did;
  o["document"] = d.document;
  o["domain"] = d.domain;
  o["path"] = d.path;
  return o;
}

// A bare colon separates path parts in a did:web, so the colon of a port has to be escaped:
// example.com:8443 becomes did:web:example.com%3A8443.
std::string did_web_from_domain(std::string_view domain) { return "did:web:" + replace_all(std::string(domain), ":", "%3A"); }

// Gives none without a domain, since there is no DID to publish. The key and the "nostr:" entry
// are written in the forms that key_of_method and strip_nostr_prefix read back.
std::optional<DidDocument> did_web_document(const std::optional<std::string>& domain, const KeyPair& keys) {
  if (!domain) return std::nullopt;
  DidDocument d;
  d.did = did_web_from_domain(*domain);
  d.domain = *domain;
  d.path = ".well-known/did.json";
  Bytes mb{0xe7, 0x01};
  auto compressed = tw::hex_decode(compressed_pubkey_hex(keys));
  mb.insert(mb.end(), compressed->begin(), compressed->end());
  Json method = Json::object();
  method["controller"] = d.did;
  method["id"] = d.did + "#key-1";
  method["publicKeyMultibase"] = "z" + base58btc_encode(mb);
  method["type"] = "Multikey";
  d.document = Json::object();
  d.document["alsoKnownAs"] = Json::array({"nostr:" + pubkey_hex(keys)});
  d.document["id"] = d.did;
  d.document["verificationMethod"] = Json::array({method});
  return d;
}

// Empty parts are skipped, so "a::b%3Ac" yields "a", then "b:c", then none.
std::optional<std::string> did_web_segments_next(std::string_view& rest) {
  while (!rest.empty()) {
    std::size_t p = rest.find(':');
    std::string_view part = rest.substr(0, p);
    rest = p == std::string_view::npos ? std::string_view() : rest.substr(p + 1);
    if (!part.empty()) {
      std::string s = decode_colons(part);
      if (!s.empty()) return s;
    }
  }
  return std::nullopt;
}

// The prefix must be lower-case. What follows is trimmed and lower-cased but not checked to be a
// key: "nostr: AB" gives "ab".
std::optional<std::string> strip_nostr_prefix(std::string_view text) {
  if (text.size() <= 5 || text.substr(0, 6) != "nostr:") return std::nullopt;
  return ascii_lower(trim_ws(text.substr(6)));
}

Result<DidWebTarget> did_web_target(std::string_view did) {
  std::string_view t = trim_ws(did);
  if (t.substr(0, 8) != "did:web:") return errf("не did:web: {}", did);
  std::string_view rest = t.substr(8);
  std::size_t colon = rest.find(':');
  std::string_view host_part = rest.substr(0, colon);
  std::string_view path_part = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  DidWebTarget out;
  out.host = std::string(trim_ws(decode_colons(host_part)));
  if (out.host.empty()) return err("did:web без домена");
  // Checked after decoding, so the test sees the same text that goes into the URL.
  if (!plain_host(out.host)) return errf("did:web {}: недопустимый домен", out.host);
  std::vector<std::string> segments;
  while (auto s = did_web_segments_next(path_part)) segments.push_back(std::move(*s));
  std::string name = out.host.substr(0, out.host.find(':'));
  out.local = name == "localhost" || name.rfind("127.", 0) == 0;
  const char* scheme = out.local ? "http" : "https";
  if (segments.empty()) {
    out.url = fmt::format("{}://{}/.well-known/did.json", scheme, out.host);
  } else {
    std::string joined;
    for (const auto& s : segments) joined += (joined.empty() ? "" : "/") + s;
    out.url = fmt::format("{}://{}/{}/did.json", scheme, out.host, joined);
  }
  // A local host is refused unless the variable is exactly "1". The variable has no effect on
  // other hosts, which use https.
  if (out.local && env_text("TW_DIDWEB_ALLOW_HTTP") != std::optional<std::string>("1"))
    return errf("did:web {}: http разрешён только для localhost и TW_DIDWEB_ALLOW_HTTP=1", out.host);
  return out;
}

Result<DidWebResolution> did_web_from_body(std::string_view did, const DidWebTarget& target, std::string_view body) {
  auto doc = parse_json(body, sdjwt::token_json_limits());
  if (!doc) return errf("did:web {}: {}", target.url, doc.error());
  DidWebResolution r;
  r.did = std::string(did);
  r.domain = target.host;
  const std::string_view did_text = trim_ws(did);
  if (doc->is_object()) {
    if (auto id = doc->find("id"); id != doc->end() && id->is_string()) {
      const auto& s = id->get_ref<const std::string&>();
      // Compared with the trimmed DID because did_web_target trims it too; ASCII case is ignored.
      if (!ascii_iequal(s, did_text)) return errf("did:web: id документа «{}» ≠ {}", s, did_text);
    }
    if (auto vm = doc->find("verificationMethod"); vm != doc->end() && vm->is_array()) {
      // Methods without a usable key are passed over, so a document that mixes key types still
      // resolves if one secp256k1 key is present.
      for (const auto& m : *vm)
        if (m.is_object())
          if (auto k = key_of_method(m)) r.keys.push_back(std::move(*k));
    }
    if (auto aka = doc->find("alsoKnownAs"); aka != doc->end() && aka->is_array()) {
      for (const auto& e : *aka)
        if (e.is_string())
          if (auto n = strip_nostr_prefix(e.get_ref<const std::string&>())) r.nostr.push_back(std::move(*n));
    }
  }
  // Upholds the promise that `keys` is never empty. A body that is valid JSON but not an object
  // also ends here.
  if (r.keys.empty()) return errf("did:web {}: в did.json нет ключей secp256k1", target.host);
  return r;
}

Result<DidWebResolution> resolve_did_web(std::string_view did) {
  TW_TRY(DidWebTarget target, did_web_target(did));
  net::HttpRequest req;
  req.url = target.url;
  req.timeout = std::chrono::seconds(15);
  req.max_body = kDidDocumentMax;
  // The keys must come from the host the DID names; following a redirect would let another host
  // supply them.
  req.follow_redirects = false;
  req.headers.emplace_back("Accept", "application/did+json, application/json");
  // A local address goes out directly, since a proxy would take localhost to mean its own machine.
  if (!target.local) {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
      auto v = env_text(name);
      if (!v) continue;
      std::string p(trim_ws(*v));
      // A blank value or one that check_proxy_url turns down does not stop the search; the next
      // variable is tried and the first usable one wins.
      if (p.empty() || !net::check_proxy_url(p)) continue;
      req.proxy = p;
      break;
    }
  }
  auto resp = net::http_request(req);
  if (!resp) return errf("did:web {}: {}", target.url, resp.error());
  if (resp->status >= 300 && resp->status < 400)
    return errf("did:web {}: HTTP status {}: redirects are not followed", target.url, resp->status);
  if (resp->status < 200 || resp->status > 299) return errf("did:web {}: HTTP status {}", target.url, resp->status);
  return did_web_from_body(did, target, resp->body);
}

}  // namespace tw
