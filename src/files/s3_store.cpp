/*
 * Stores and fetches blobs in an S3-compatible bucket, signing requests with the secret key. An
 * object id becomes a key and a path, `s3_parse_url` joins that path to the endpoint and
 * normalises the result, and the signature is computed over the normalised host and path. Ordinary
 * requests carry the signature in headers and go through `prepare`; presigned links carry it in
 * the query and are only built, not sent. Both forms share `signature`, so the canonical text each
 * one builds must match byte for byte what the server rebuilds from the request.
 */
#include "files/s3_store.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <ctime>
#include <vector>

#include "crypto/digest.hpp"
#include "util/encoding.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw {
namespace {

constexpr const char* kAlgorithm = "AWS4-HMAC-SHA256";
// Lower-case, sorted and joined by semicolons, as Signature Version 4 demands. The header block in
// `sign_headers` must list the same names in the same order.
constexpr const char* kSignedHeaders = "host;x-amz-content-sha256;x-amz-date";

std::string hex(const Digest32& d) { return hex_encode(ByteView(d.data(), d.size())); }

// The raw 32 bytes, not hex: each step of the key derivation uses the previous digest itself as
// its HMAC key.
std::string as_text(const Digest32& d) { return std::string(reinterpret_cast<const char*>(d.data()), d.size()); }

// Keeps a stack of segments: a dot segment adds nothing, a double dot pops one and stops at the
// root, and their percent-encoded spellings count too. "/a/./b/../c" gives "/a/c", and "/a/b/.."
// gives "/a/" because a final dot segment leaves a slash. Empty segments stay, so "/a//b" is
// unchanged.
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  const bool absolute = !path.empty() && path[0] == '/';
  if (absolute) i = 1;
  bool trailing = false;
  // `<=` lets the empty segment after a final slash be visited: "/a/" splits into "a" and "",
  // which keeps its slash when joined again.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    const bool last = j == path.size();
    if (seg == "." || ascii_lower(seg) == "%2e") {
      trailing = last;
    } else if (seg == ".." || ascii_lower(seg) == ".%2e" || ascii_lower(seg) == "%2e." ||
               ascii_lower(seg) == "%2e%2e") {
      if (!out.empty()) out.pop_back();
      trailing = last;
    } else {
      out.push_back(seg);
      trailing = false;
    }
    i = j + 1;
  }
  std::string r;
  for (std::size_t k = 0; k < out.size(); ++k) {
    r += '/';
    r += out[k];
  }
  if (trailing || r.empty()) r += '/';
  return r;
}

// The URL's path holds percent escapes already; the signature covers each byte encoded once,
// so the escapes are undone before encoding (a space in a key signs as "%20", not "%2520").
std::string canonical_uri(std::string_view path) {
  if (path.empty()) return "/";
  return uri_encode(percent_decoded(path), false);
}

}  // namespace

// The result is UTC whatever the local zone: 0 gives "19700101T000000Z". Callers cut the first
// eight characters off as the scope's date, so the stamp and the scope cannot name different days.
std::string amz_timestamp(int64_t unix_secs) {
  std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Percent-encodes, after the authority, the bytes a URL parser would encode itself (a space, a
// quote, non-ASCII and the like); characters that shape the URL stay as they are.
static std::string encode_path_bytes(const std::string& text) {
  std::size_t from = text.find("://");
  // Skips the "://" to find the slash that ends the authority. A text with a scheme but no such
  // slash has no path and is returned as it is.
  from = from == std::string::npos ? 0 : text.find('/', from + 3);
  if (from == std::string::npos) return text;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = text.substr(0, from);
  for (std::size_t i = from; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // "%" is among the kept characters, so an escape already in the text is not escaped again. The
    // two UTF-8 bytes C3 A9 come out as "%C3%A9".
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~!$&'()*+,;=:@/%?#").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<S3Url> s3_parse_url(const std::string& endpoint, const std::string& path) {
  // Encoding comes before parsing because `parse_uri` accepts only valid URI characters and would
  // refuse a raw space in a key.
  const std::string text = encode_path_bytes(endpoint + path);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return errf("endpoint {}: {}", hide_url_userinfo(endpoint), parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  std::string scheme = ascii_lower(std::string(u.scheme()));
  if (!u.has_authority() || u.encoded_host().empty())
    return errf("endpoint {}: {}", hide_url_userinfo(endpoint), "empty host");
  std::string host = ascii_lower(std::string(u.encoded_host()));
  std::string port;
  if (u.has_port() && !u.port().empty()) {
    std::string digits(u.port());
    // Leading zeros are cut before the comparison, so "0443" counts as 443, and a port of zeros
    // alone becomes "0".
    std::size_t nz = digits.find_first_not_of('0');
    digits = nz == std::string::npos ? "0" : digits.substr(nz);
    // The host string is signed, and the server checks it against the Host header it receives.
    // Clients leave a scheme's default port out of that header, so it must not be signed either.
    const bool is_default = (scheme == "http" && digits == "80") || (scheme == "https" && digits == "443");
    if (!is_default) port = digits;
  }
  S3Url r;
  r.host = port.empty() ? host : host + ":" + port;
  r.path = remove_dot_segments(std::string(u.encoded_path()));
  std::string userinfo = u.has_userinfo() ? std::string(u.encoded_userinfo()) + "@" : std::string();
  std::string rest = r.host + r.path;
  if (u.has_query()) {
    r.has_query = true;
    rest += "?" + std::string(u.encoded_query());
  }
  r.text = scheme + "://" + userinfo + rest;
  r.shared_text = scheme + "://" + rest;
  return r;
}

S3Store::~S3Store() { secure_zero_string(f_.secret_key); }

std::string S3Store::describe() const { return fmt::format("S3 {}/{}", hide_url_userinfo(f_.endpoint), f_.bucket); }

std::string S3Store::object_key(const std::string& id) const {
  return f_.prefix.empty() ? id : f_.prefix + "/" + id;
}

// With bucket "b", prefix "p" and id "x", path style gives "/b/p/x" and the other style "/p/x". In
// the second case the endpoint's host must already name the bucket, as nothing here adds it.
std::string S3Store::object_path(const std::string& id) const {
  return f_.path_style ? "/" + f_.bucket + "/" + object_key(id) : "/" + object_key(id);
}

// Derives the signing key by chaining HMACs over date, region, service and a fixed ending, then
// signs the hash of the canonical request. `date` must be the start of `stamp`, and `scope` must
// hold the same date and the store's region, or the server derives another key.
std::string S3Store::signature(const std::string& canonical_request, const std::string& stamp,
                               const std::string& date, const std::string& scope) const {
  const std::string to_sign =
      fmt::format("{}\n{}\n{}\n{}", kAlgorithm, stamp, scope, sha256_hex(canonical_request));
  std::string k0 = "AWS4" + f_.secret_key;
  Digest32 k1 = hmac_sha256(k0, date);
  // This string holds the plain secret, so it is wiped as soon as the first digest is made; the
  // derived keys are wiped after the last one.
  secure_zero_string(k0);
  Digest32 k2 = hmac_sha256(as_text(k1), f_.region);
  Digest32 k3 = hmac_sha256(as_text(k2), "s3");
  Digest32 k4 = hmac_sha256(as_text(k3), "aws4_request");
  std::string sig = hex(hmac_sha256(as_text(k4), to_sign));
  for (Digest32* k : {&k1, &k2, &k3, &k4}) secure_zero(k->data(), k->size());
  return sig;
}

Result<S3Signed> S3Store::sign_headers(const std::string& method, const std::string& path,
                                       const std::string& payload_hash, int64_t unix_secs) const {
  TW_TRY(S3Url url, s3_parse_url(f_.endpoint, path));
  const std::string stamp = amz_timestamp(unix_secs);
  const std::string date = stamp.substr(0, 8);
  const std::string scope = fmt::format("{}/{}/s3/aws4_request", date, f_.region);
  const std::string uri = canonical_uri(url.path);
  const std::string headers =
      fmt::format("host:{}\nx-amz-content-sha256:{}\nx-amz-date:{}\n", url.host, payload_hash, stamp);
  // The order of parts is fixed: method, path, query, headers, signed names, payload hash. The
  // query line is empty here, and the header block's own final newline makes the blank line that
  // must follow it.
  const std::string canonical =
      fmt::format("{}\n{}\n\n{}\n{}\n{}", method, uri, headers, kSignedHeaders, payload_hash);
  const std::string sig = signature(canonical, stamp, date, scope);
  S3Signed s;
  s.url = url.text;
  // These must be sent exactly as signed. The host is signed too but is not added to the list
  // here.
  s.headers.emplace_back("x-amz-date", stamp);
  s.headers.emplace_back("x-amz-content-sha256", payload_hash);
  s.headers.emplace_back("authorization", fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}",
                                                      kAlgorithm, f_.access_key, scope, kSignedHeaders, sig));
  return s;
}

Result<net::HttpRequest> S3Store::prepare(const char* method, const std::string& path, std::string_view body,
                                          std::size_t max_body) const {
  const std::string payload_hash = sha256_hex(body);
  // Signed for the current time, and S3 refuses stamps too far from its own clock, so a prepared
  // request should be sent at once and not kept for later.
  TW_TRY(S3Signed s, sign_headers(method, path, payload_hash, unix_now()));
  TW_TRY(HttpAgent agent, http_agent(f_.proxy));
  agent.timeout = limits_.request_timeout;
  net::HttpRequest req = agent.request(method, s.url);
  req.headers = std::move(s.headers);
  req.borrowed_body = body;  // the caller's bytes outlive the request
  req.max_body = max_body;
  req.truncate_body = true;
  return req;
}

Status S3Store::put(const std::string& id, std::string_view bytes) const {
  // The 64 KiB bound is on the server's reply, not on the bytes uploaded.
  TW_TRY(net::HttpRequest req, prepare("PUT", object_path(id), bytes, 64u << 10));
  if (auto r = store_send(req); !r) return errf("S3 PUT {}: {}", object_key(id), r.error());
  return ok_status();
}

Result<std::string> S3Store::get(const std::string& id) const {
  TW_TRY(net::HttpRequest req, prepare("GET", object_path(id), {}, limits_.max_object_bytes));
  auto r = store_send(req);
  if (!r) return errf("S3 GET {}: {}", object_key(id), r.error());
  // `prepare` asks for long bodies to be cut rather than refused, so the reply has to be checked
  // for completeness before it is returned as the object.
  if (auto full = store_body_complete(*r, limits_.max_object_bytes); !full)
    return errf("S3 чтение ответа: {}", full.error());
  return std::move(r->body);
}

Status S3Store::ensure() const {
  TW_TRY(net::HttpRequest req, prepare("PUT", "/" + f_.bucket, {}, 64u << 10));
  auto r = net::http_request(req);
  // A 409 means the bucket already exists, which is what the caller wants. The request bypasses
  // `store_send` so that this status can be told apart from other refusals.
  if (r && r->status == 409) return ok_status();
  if (!r) return errf("S3 создать бакет {}: {}", f_.bucket, r.error());
  if (auto sent = store_send_status(*r); !sent) return errf("S3 создать бакет {}: {}", f_.bucket, sent.error());
  return ok_status();
}

Result<std::string> S3Store::presign_at(const std::string& id, uint64_t secs, int64_t unix_secs) const {
  TW_TRY(S3Url url, s3_parse_url(f_.endpoint, object_path(id)));
  const std::string stamp = amz_timestamp(unix_secs);
  const std::string date = stamp.substr(0, 8);
  const std::string scope = fmt::format("{}/{}/s3/aws4_request", date, f_.region);
  const std::string uri = canonical_uri(url.path);
  // 604800 seconds is seven days, the longest life Signature Version 4 allows a link; a request
  // for 0 seconds becomes 1.
  const uint64_t expires = std::clamp<uint64_t>(secs, 1, 604800);
  // The canonical query must be sorted by parameter name, and this array already is. A new
  // parameter has to go in at its sorted place.
  const std::pair<const char*, std::string> params[] = {
      {"X-Amz-Algorithm", kAlgorithm},
      {"X-Amz-Credential", f_.access_key + "/" + scope},
      {"X-Amz-Date", stamp},
      {"X-Amz-Expires", std::to_string(expires)},
      {"X-Amz-SignedHeaders", "host"},
  };
  std::string query;
  for (const auto& [name, value] : params) {
    if (!query.empty()) query += '&';
    query += uri_encode(name, true) + "=" + uri_encode(value, true);
  }
  // Only the host is signed and the payload is declared unsigned, so a plain GET with no special
  // headers can use the link. The signature parameter is appended afterwards because it cannot
  // cover itself.
  const std::string canonical =
      fmt::format("GET\n{}\n{}\nhost:{}\n\nhost\nUNSIGNED-PAYLOAD", uri, query, url.host);
  const std::string sig = signature(canonical, stamp, date, scope);
  // A presigned link goes to others (grants, the sidecar): never with the endpoint's password.
  return fmt::format("{}{}{}&X-Amz-Signature={}", url.shared_text, url.has_query ? "&" : "?", query, sig);
}

Result<std::optional<std::string>> S3Store::presign(const std::string& id, uint64_t secs) const {
  TW_TRY(std::string url, presign_at(id, secs, unix_now()));
  // The optional always holds a link here; failure is reported through the error.
  return std::optional<std::string>(std::move(url));
}

}  // namespace tw
