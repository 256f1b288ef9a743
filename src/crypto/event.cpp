/*
 * Turns events into the exact bytes that are hashed, signs and verifies them, and converts them to
 * and from JSON. The two append helpers feed both the hashed array and the record text, so a
 * change in escaping changes ids as well as output. Signing builds the id first and then signs its
 * 32 raw bytes; verification rebuilds the id from the members and checks the signature against
 * that. Reading goes through one table of names whose positions double as indices of the array
 * form.
 */
#include "crypto/event.hpp"

#include <openssl/sha.h>

namespace tw {

// Plain bytes are copied in runs: a byte that needs escaping flushes the run before it and starts
// a new one after it. For a"b the run "a" is flushed at i = 1, the escape is written, `run`
// becomes 2, and the append after the loop adds b.
void json_escape_append(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the pending run of plain bytes
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Without the cast, bytes from 0x80 up would compare as negative where char is signed and be
    // escaped as control characters; with it UTF-8 passes through unchanged.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

// An empty list gives []. The proof-of-work template cuts the first and last byte off this output
// to splice in its own row, so each outer bracket must stay a single byte.
void tags_json_append(std::string& out, const Tags& tags) {
  out += '[';
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i) out += ',';
    out += '[';
    for (std::size_t j = 0; j < tags[i].size(); ++j) {
      if (j) out += ',';
      json_escape_append(out, tags[i][j]);
    }
    out += ']';
  }
  out += ']';
}

// Every byte here is hashed, so white space or a different order would change the id. The
// proof-of-work template builds the same text in two pieces; the layouts must change together, or
// a found nonce no longer fits the id.
std::string event_id_serialization(std::string_view pubkey, uint64_t created_at, uint64_t kind,
                                   const Tags& tags, std::string_view content) {
  std::string s;
  s.reserve(96 + content.size());
  s += "[0,";
  json_escape_append(s, pubkey);
  s += ',';
  s += std::to_string(created_at);
  s += ',';
  s += std::to_string(kind);
  s += ',';
  tags_json_append(s, tags);
  s += ',';
  json_escape_append(s, content);
  s += ']';
  return s;
}

std::string event_id(std::string_view pubkey, uint64_t created_at, uint64_t kind, const Tags& tags,
                     std::string_view content) {
  std::string ser = event_id_serialization(pubkey, created_at, kind, tags, content);
  uint8_t md[32];
  SHA256(reinterpret_cast<const unsigned char*>(ser.data()), ser.size(), md);
  return hex_encode(md);
}

// The id is neither recomputed nor compared with the members, so the caller must pass 64 hex
// digits that already belong to them. It is decoded into `msg` before being moved into the event.
Event sign_event_with_id(const KeyPair& keys, std::string id, uint64_t kind, Tags tags, std::string content,
                         uint64_t created_at) {
  uint8_t msg[32];
  (void)hex_decode_to(id, msg, 32);
  auto sig = schnorr_sign(keys, msg);
  Event ev;
  ev.id = std::move(id);
  ev.pubkey = pubkey_hex(keys);
  ev.created_at = created_at;
  ev.kind = kind;
  ev.tags = std::move(tags);
  ev.content = std::move(content);
  ev.sig = hex_encode(sig);
  return ev;
}

Event sign_event(const KeyPair& keys, uint64_t kind, Tags tags, std::string content, uint64_t created_at) {
  // The id has to be computed in its own statement, before `tags` and `content` are moved away
  // below.
  std::string id = event_id(pubkey_hex(keys), created_at, kind, tags, content);
  return sign_event_with_id(keys, std::move(id), kind, std::move(tags), std::move(content), created_at);
}

Status verify_event(const Event& ev) {
  std::string want = event_id(ev.pubkey, ev.created_at, ev.kind, ev.tags, ev.content);
  // This compares text, not bytes, so an id in upper-case hex is refused even when its digits
  // match.
  if (want != ev.id) return errf("id не совпадает: ожидался {}, получен {}", want, ev.id);
  auto pk = hex_decode(ev.pubkey);
  if (!pk) return errf("pubkey: {}", pk.error());
  // The length is tested first because the key check reads 32 bytes from a bare pointer; the
  // 64-byte test of the signature below serves the same end.
  if (pk->size() != 32 || !xonly_pubkey_valid(pk->data())) return err("pubkey: malformed public key");
  auto sig = hex_decode(ev.sig);
  if (!sig) return errf("sig: {}", sig.error());
  if (sig->size() != 64) return err("sig: malformed signature");
  uint8_t msg[32];
  (void)hex_decode_to(want, msg, 32);
  if (!schnorr_verify(sig->data(), msg, pk->data())) return err("подпись неверна: signature failed verification");
  return {};
}

std::string event_to_json(const Event& ev) {
  std::string s;
  s.reserve(256 + ev.content.size());
  s += "{\"id\":";
  json_escape_append(s, ev.id);
  s += ",\"pubkey\":";
  json_escape_append(s, ev.pubkey);
  s += ",\"created_at\":";
  s += std::to_string(ev.created_at);
  s += ",\"kind\":";
  s += std::to_string(ev.kind);
  s += ",\"tags\":";
  tags_json_append(s, ev.tags);
  s += ",\"content\":";
  json_escape_append(s, ev.content);
  s += ",\"sig\":";
  json_escape_append(s, ev.sig);
  s += '}';
  return s;
}

Json event_to_value(const Event& ev) {
  Json tags = Json::array();
  for (const auto& t : ev.tags) tags.push_back(Json(t));
  Json v = Json::object();
  v["id"] = ev.id;
  v["pubkey"] = ev.pubkey;
  v["created_at"] = ev.created_at;
  v["kind"] = ev.kind;
  v["tags"] = std::move(tags);
  v["content"] = ev.content;
  v["sig"] = ev.sig;
  return v;
}

namespace {

Error member_type_error(const Json& v, const char* expected) {
  return errf("invalid type: {}, expected {}", describe_json_kind(v), expected);
}

Status read_str(const Json& v, std::string& out) {
  if (!v.is_string()) return member_type_error(v, "a string");
  out = v.get<std::string>();
  return {};
}

Status read_u64(const Json& v, uint64_t& out) {
  // The unsigned test must come first, since is_number_integer is also true for unsigned values.
  // What is left for the second test is signed: a parsed -5 gives "invalid value", while 1.5 falls
  // through to "invalid type".
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return {};
  }
  if (v.is_number_integer()) return errf("invalid value: integer `{}`, expected u64", v.get<int64_t>());
  return member_type_error(v, "u64");
}

// Stops at the first bad row or element, leaving the rows read so far in `out`; the caller drops
// the whole event on error.
Status read_tags(const Json& v, Tags& out) {
  if (!v.is_array()) return member_type_error(v, "a sequence");
  out.clear();
  out.reserve(v.size());
  for (const auto& row : v) {
    if (!row.is_array()) return member_type_error(row, "a sequence");
    std::vector<std::string> r;
    r.reserve(row.size());
    for (const auto& e : row) {
      if (!e.is_string()) return member_type_error(e, "a string");
      r.push_back(e.get<std::string>());
    }
    out.push_back(std::move(r));
  }
  return {};
}

// The position of a name is the index `read_member` switches on and the place of the member in the
// array form, so the three must stay in step.
constexpr const char* kMembers[7] = {"id", "pubkey", "created_at", "kind", "tags", "content", "sig"};

Status read_member(int i, const Json& v, Event& ev) {
  switch (i) {
    case 0: return read_str(v, ev.id);
    case 1: return read_str(v, ev.pubkey);
    case 2: return read_u64(v, ev.created_at);
    case 3: return read_u64(v, ev.kind);
    case 4: return read_tags(v, ev.tags);
    case 5: return read_str(v, ev.content);
    default: return read_str(v, ev.sig);
  }
}

}  // namespace

Result<Event> event_from_value(const Json& v) {
  Event ev;
  if (v.is_object()) {
    // Kinds of the members present first, then the first missing member in declared order.
    for (int i = 0; i < 7; ++i) {
      auto it = v.find(kMembers[i]);
      if (it != v.end()) TW_CHECK(read_member(i, *it, ev));
    }
    for (int i = 0; i < 7; ++i)
      if (!v.contains(kMembers[i])) return errf("missing field `{}`", kMembers[i]);
    return ev;
  }
  if (v.is_array()) {
    // Elements are checked before the length: an array of three good elements reports length 3,
    // but one with a number in first place reports its type.
    for (std::size_t i = 0; i < v.size() && i < 7; ++i) TW_CHECK(read_member(static_cast<int>(i), v[i], ev));
    if (v.size() < 7) return errf("invalid length {}, expected struct Event with 7 elements", v.size());
    if (v.size() > 7) return errf("invalid length {}, expected fewer elements in array", v.size());
    return ev;
  }
  return member_type_error(v, "struct Event");
}

Result<Event> event_from_json(std::string_view text) {
  TW_TRY(Json v, parse_json(text));
  return event_from_value(v);
}

Result<std::string> npub_encode(std::string_view pubkey_hex) {
  auto b = hex_decode(pubkey_hex);
  if (!b) return errf("pubkey: {}", b.error());
  if (b->size() != 32) return err("x-only pubkey должен быть 32 байта");
  return bech32_encode("npub", *b);
}

std::string nsec_encode(const Secret32& secret) { return bech32_encode("nsec", secret.view()); }

bool is_replaceable_kind(uint64_t kind) { return kind == 0 || kind == 3 || (kind >= 10000 && kind < 20000); }

bool is_addressable_kind(uint64_t kind) { return kind >= 30000 && kind < 40000; }

// A row holding only "d" is passed over and the search goes on, while ["d",""] yields an empty
// string, which differs from none.
std::optional<std::string> d_tag_of(const Tags& tags) {
  for (const auto& t : tags)
    if (t.size() >= 2 && t[0] == "d") return t[1];
  return std::nullopt;
}

}  // namespace tw
