/*
 * Turns a chunk id, the hex SHA-256 of the chunk's bytes, into CIDs and moves chunks over HTTP. A
 * put compares the multihash in the node's answer with the one derived from the id. A get asks the
 * node, then the gateway if that fails, and hashes the bytes before returning them. Requests to
 * the node start in node_request; the callers add the token as the last header and wipe that copy
 * after sending. The list of pinned ids in the database is separate: put and unpin do not touch
 * it, so their caller must keep it in step.
 */
#include "files/ipfs_store.hpp"

#include <algorithm>

#include "crypto/digest.hpp"
#include "crypto/keys.hpp"
#include "db/meta.hpp"
#include "db/transaction.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace tw {
namespace {

constexpr std::size_t kAnswerCap = 1u << 20;
// Larger than the cap for a put, since a garbage collection answers with a line for each removed
// block.
constexpr std::size_t kApiAnswerCap = 64u << 20;

constexpr char kBase32[] = "abcdefghijklmnopqrstuvwxyz234567";

// Takes bits from the top, five at a time, and writes no "=" padding. The bytes 0x01 0x55 give
// "afkq": groups 0, 5 and 10, then the last bit padded to 16.
std::string base32_lower(ByteView data) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : data) {
    // At most 4 bits wait from the previous byte, so 12 are in use here; older bits shift out of
    // the unsigned buffer harmlessly.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kBase32[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kBase32[(buffer << (5 - bits)) & 31];
  return out;
}

// The reverse of base32_lower; upper case and "=" are errors. Fewer than 8 bits left at the end
// are padding and are dropped: "afkq" is 20 bits, which gives 2 bytes and drops 4 bits.
Result<Bytes> base32_lower_decode(std::string_view text) {
  Bytes out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const char* p = std::find(kBase32, kBase32 + 32, c);
    if (p == kBase32 + 32) return errf("недопустимый символ base32 (invalid base32 character '{}')", c);
    buffer = (buffer << 5) | static_cast<uint32_t>(p - kBase32);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  return out;
}

// Reads 7 bits per byte, lowest group first, and moves i past what it read. 0x80 0x01 is 128.
// False when the input ends inside a number or a ninth byte still asks for more; v is then
// partial.
bool read_varint(const Bytes& b, std::size_t& i, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 63; shift += 7) {
    if (i >= b.size()) return false;
    uint8_t x = b[i++];
    v |= static_cast<uint64_t>(x & 0x7f) << shift;
    if (!(x & 0x80)) return true;
  }
  return false;
}

Result<Bytes> chunk_multihash(std::string_view chunk_id) {
  auto digest = hex_decode(chunk_id);
  if (!digest) return errf("chunk id: {}", digest.error());
  if (digest->size() != 32) return err("chunk id должен быть sha256 (32 байта)");
  // The multihash prefix: the code of SHA-256 and the digest length, 32. The result is 34 bytes.
  Bytes mh{0x12, 0x20};
  mh.insert(mh.end(), digest->begin(), digest->end());
  return mh;
}

// The first `n` characters of UTF-8 text (a stray byte counts as one).
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off at the end of the text must not push i past the size, or substr below
    // would throw.
    i += std::min(len, s.size() - i);
    ++count;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

Result<std::string> chunk_cid(std::string_view chunk_id) {
  TW_TRY(Bytes mh, chunk_multihash(chunk_id));
  return base58btc_encode(mh);
}

Result<std::string> chunk_raw_cid(std::string_view chunk_id) {
  TW_TRY(Bytes mh, chunk_multihash(chunk_id));
  // CID version 1 and the raw codec. Both are below 0x80, so each is a one-byte varint, as
  // cid_multihash reads them back.
  Bytes cid{0x01, 0x55};
  cid.insert(cid.end(), mh.begin(), mh.end());
  return "b" + base32_lower(cid);
}

Result<Bytes> cid_multihash(std::string_view cid) {
  // A version 0 CID is the bare multihash in base58, with no multibase letter and no version in
  // front, so it is decoded whole.
  if (cid.size() == 46 && cid.starts_with("Qm")) return base58btc_decode(cid);
  Bytes raw;
  if (cid.starts_with("b")) {
    TW_TRY(raw, base32_lower_decode(cid.substr(1)));
  } else if (cid.starts_with("z")) {
    TW_TRY(raw, base58btc_decode(cid.substr(1)));
  } else {
    return err("unsupported CID form");
  }
  std::size_t i = 0;
  uint64_t version = 0, codec = 0;
  // The codec is read only to step over it: CIDs that differ just in codec give the same
  // multihash.
  if (!read_varint(raw, i, version) || version != 1 || !read_varint(raw, i, codec)) return err("malformed CID");
  return Bytes(raw.begin() + static_cast<std::ptrdiff_t>(i), raw.end());
}

// Lines that are blank, not JSON objects or without a text member are skipped, so progress lines
// before the result do no harm. The first line with either member wins, and "Hash" goes before
// "Key" within a line.
Result<std::string> ipfs_add_answer_cid(std::string_view answer) {
  std::size_t start = 0;
  while (start <= answer.size()) {
    std::size_t end = answer.find('\n', start);
    if (end == std::string_view::npos) end = answer.size();
    std::string_view line = answer.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (trim_ws(line).empty()) continue;
    auto doc = parse_json(line);
    if (!doc || !doc->is_object()) continue;
    for (const char* name : {"Hash", "Key"}) {
      auto it = doc->find(name);
      if (it != doc->end() && it->is_string()) return it->get<std::string>();
    }
  }
  return errf("IPFS add: в ответе нет Hash: {}", first_chars(answer, 200));
}

IpfsStore::~IpfsStore() { secure_zero_string(f_.token); }

std::string IpfsStore::describe() const { return fmt::format("IPFS {}", hide_url_userinfo(f_.api)); }

std::string IpfsStore::with_timeout(const std::string& path_and_query) const {
  // The node gives up a little before our own deadline, so its answer still arrives.
  const auto ms = std::max<int64_t>(100, limits_.request_timeout.count() * 9 / 10);
  return fmt::format("{}{}timeout={}ms", path_and_query,
                     path_and_query.find('?') == std::string::npos ? "?" : "&", ms);
}

// POST even for reads, because the node's API refuses GET. The token is left to the callers, who
// must append it after all other headers: they wipe it through headers.back().
Result<net::HttpRequest> IpfsStore::node_request(const std::string& path_and_query) const {
  TW_TRY(HttpAgent agent, http_agent(f_.proxy));
  agent.timeout = limits_.request_timeout;
  net::HttpRequest req = agent.request("POST", f_.api + with_timeout(path_and_query));
  return req;
}

Status IpfsStore::put(const std::string& id, std::string_view bytes) const {
  // Also validates the id before it is written into the multipart header below.
  TW_TRY(std::string expected, chunk_cid(id));
  TW_TRY(Bytes expected_mh, chunk_multihash(id));
  uint8_t rnd[8];
  random_bytes(rnd, sizeof rnd);
  const std::string boundary = "----tarnwick" + hex_encode(ByteView(rnd, sizeof rnd));
  std::string body;
  // The framing around a 64-character id takes 232 bytes, so the body does not have to grow and
  // copy the chunk again.
  body.reserve(bytes.size() + 256);
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + id + "\"\r\n";
  body += "Content-Type: application/octet-stream\r\n\r\n";
  body.append(bytes.data(), bytes.size());
  body += "\r\n--" + boundary + "--\r\n";
  // A raw block is hashed over the chunk's bytes alone. Any wrapping format would change the
  // digest and fail the comparison below.
  TW_TRY(net::HttpRequest req, node_request(fmt::format("/api/v0/block/put?format=raw&mhtype=sha2-256&pin={}",
                                                        f_.pin ? "true" : "false")));
  req.headers.emplace_back("content-type", "multipart/form-data; boundary=" + boundary);
  if (!f_.token.empty()) req.headers.emplace_back("authorization", "Bearer " + f_.token);
  req.body = std::move(body);
  req.max_body = kAnswerCap;
  req.truncate_body = true;
  auto resp = store_send(req);
  // Before the error return, so that a failed send wipes the copy too.
  if (!f_.token.empty()) secure_zero_string(req.headers.back().second);
  if (!resp) return errf("IPFS add: {}", resp.error());
  if (auto full = store_body_complete(*resp, kAnswerCap); !full) return errf("IPFS add ответ: {}", full.error());
  TW_TRY(std::string got, ipfs_add_answer_cid(resp->body));
  auto got_mh = cid_multihash(got);
  // Multihashes are compared, not texts: the node may answer with a "bafkrei…" CID while the
  // expected text is "Qm…".
  if (!got_mh || *got_mh != expected_mh)
    return errf("IPFS add: CID не совпал с sha256 чанка (получено {}, ожидалось {})", got, expected);
  return ok_status();
}

Result<std::string> IpfsStore::get(const std::string& id) const {
  TW_TRY(std::string cid, chunk_raw_cid(id));
  // The API token goes to the node's API only, never to a gateway.
  auto fetch = [&](net::HttpRequest req, const char* fail, const char* read_fail, bool with_token) -> Result<std::string> {
    with_token = with_token && !f_.token.empty();
    if (with_token) req.headers.emplace_back("authorization", "Bearer " + f_.token);
    req.max_body = limits_.max_object_bytes;
    req.truncate_body = true;
    auto resp = store_send(req);
    if (with_token) secure_zero_string(req.headers.back().second);
    if (!resp) return errf("{}: {}", fail, resp.error());
    if (auto full = store_body_complete(*resp, limits_.max_object_bytes); !full)
      return errf("{}: {}", read_fail, full.error());
    return std::move(resp->body);
  };
  // Replaced in both branches below. A request that could not be built counts as a failure of the
  // node, so the gateway still gets its turn.
  Result<std::string> bytes = err("");
  auto node = node_request("/api/v0/cat?arg=" + cid);
  if (!node) bytes = Error{std::move(node).error()};
  else bytes = fetch(std::move(*node), "IPFS cat", "IPFS cat чтение", true);
  if (!bytes) {
    std::string second;
    if (f_.gateway.empty()) {
      second = "гейтвей не задан";
    } else if (auto agent = http_agent(f_.proxy); !agent) {
      second = agent.error();
    } else {
      agent->timeout = limits_.request_timeout;
      auto via = fetch(agent->request("GET", f_.gateway + "/ipfs/" + cid), "IPFS гейтвей", "IPFS гейтвей чтение", false);
      if (via) bytes = std::move(via);
      else second = via.error();
    }
    // Both causes are reported, the node's first, since either one may be the one to mend.
    if (!bytes) return errf("{}; {}", bytes.error(), second);
  }
  // One check for both sources. It runs after the source is chosen, so wrong bytes from the node
  // end the call without asking the gateway.
  const std::string digest = sha256_hex(*bytes);
  if (digest != id)
    return errf("IPFS: sha256 полученного чанка не совпал (получено {}, ожидалось {})", digest, id);
  return bytes;
}

// Probes the node with a cheap call. The answer's text is not used, so it is not checked for
// completeness.
Status IpfsStore::ensure() const {
  TW_TRY(net::HttpRequest req, node_request("/api/v0/version"));
  if (!f_.token.empty()) req.headers.emplace_back("authorization", "Bearer " + f_.token);
  req.max_body = 64u << 10;
  req.truncate_body = true;
  auto resp = store_send(req);
  if (!f_.token.empty()) secure_zero_string(req.headers.back().second);
  if (!resp) return errf("IPFS API {}: {}", hide_url_userinfo(f_.api), resp.error());
  return ok_status();
}

Result<std::string> IpfsStore::api_post(const std::string& path) const {
  TW_TRY(net::HttpRequest req, node_request(path));
  if (!f_.token.empty()) req.headers.emplace_back("authorization", "Bearer " + f_.token);
  req.max_body = kApiAnswerCap;
  req.truncate_body = true;
  auto resp = store_send(req);
  if (!f_.token.empty()) secure_zero_string(req.headers.back().second);
  if (!resp) return errf("IPFS {}: {}", path, resp.error());
  if (auto full = store_body_complete(*resp, kApiAnswerCap); !full) return errf("IPFS {} ответ: {}", path, full.error());
  return std::move(resp->body);
}

// Only lifts the pin; the block stays on the node until a garbage collection.
Status IpfsStore::unpin(const std::string& id) const {
  TW_TRY(std::string cid, chunk_raw_cid(id));
  TW_CHECK(api_post("/api/v0/pin/rm?arg=" + cid));
  return ok_status();
}

// Works on the node's whole repository: unpinned blocks of other programs go as well.
Status IpfsStore::gc() const {
  TW_CHECK(api_post("/api/v0/repo/gc"));
  return ok_status();
}

// A missing or unreadable list reads as empty, and a single element that is not text makes the
// whole result empty.
std::vector<std::string> read_ipfs_pins(Db& db) {
  std::vector<std::string> out;
  auto text = meta_get(db, "ipfs_pinned");
  if (!text) return out;
  auto doc = parse_json(*text);
  if (!doc || !doc->is_array()) return out;
  for (const auto& e : *doc) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

Status record_ipfs_pins(Db& db, const std::string& chunk_id) {
  return immediate_transaction(db, [&]() -> Status {
    std::vector<std::string> pins = read_ipfs_pins(db);
    // A repeated id leaves the stored list as it is, so recording twice is harmless.
    if (std::find(pins.begin(), pins.end(), chunk_id) != pins.end()) return ok_status();
    pins.push_back(chunk_id);
    return meta_set(db, "ipfs_pinned", dump_compact(Json(pins)));
  });
}

Status forget_ipfs_pin(Db& db, const std::string& chunk_id) {
  return immediate_transaction(db, [&]() -> Status {
    std::vector<std::string> pins = read_ipfs_pins(db);
    // An id that is not listed is no error; the same list is written back.
    std::erase(pins, chunk_id);
    return meta_set(db, "ipfs_pinned", dump_compact(Json(pins)));
  });
}

}  // namespace tw
