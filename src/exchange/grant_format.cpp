/*
 * Turns a grant payload into JSON and back, and seals and opens the keys it carries. When issuing,
 * wrap_section_key derives a wrapping key from the shared secret and encrypts a section key under
 * it. When opening, unwrap_section_key derives the same key again from the same inputs, so both
 * directions depend on derive_grant_key and grant_aad giving identical bytes. Parsing checks the
 * shape of the JSON, while id checks, base64 decoding and decryption are separate steps that can
 * still fail afterwards. The code also parses the textual list of files and chunk ranges, and
 * keeps no state between calls.
 */
#include "exchange/grant_format.hpp"

#include <openssl/sha.h>

#include "crypto/aead.hpp"
#include "nip59/nip44.hpp"
#include "peer/ids.hpp"
#include "util/encoding.hpp"
#include "util/num.hpp"
#include "util/text.hpp"

namespace tw {
namespace {

Error invalid_type(const Json& v, std::string_view expected) {
  return errf("invalid type: {}, expected {}", describe_json_kind(v), expected);
}

// The nonce and ciphertext stay as base64 text here; they are decoded and measured in
// unwrap_section_key, so a wrap that parses may still fail to open.
Result<KeyWrap> key_wrap_from_value(const Json& v) {
  TW_TRY(const Json* o, as_object(v, "struct KeyWrap"));
  Fields f{*o};
  KeyWrap w;
  TW_TRY(w.section, f.str("section"));
  TW_TRY(w.nonce, f.str("nonce"));
  TW_TRY(w.ciphertext, f.str("ciphertext"));
  return w;
}

// The unsigned test must come first, because the JSON library's integer test is also true for
// unsigned numbers. Thus 5 is accepted, -1 gets the "invalid value" message with its number, and
// 1.5 or "5" is reported as a wrong type.
Result<uint64_t> chunk_index(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return errf("invalid value: integer `{}`, expected usize", v.get<int64_t>());
  return invalid_type(v, "usize");
}

Result<std::map<std::string, std::pair<uint64_t, uint64_t>>> ranges_from_value(const Json& v) {
  if (!v.is_object()) return invalid_type(v, "a map");
  std::map<std::string, std::pair<uint64_t, uint64_t>> out;
  for (const auto& [id, r] : v.items()) {
    if (!r.is_array()) return invalid_type(r, "an array of length 2");
    if (r.size() != 2) return errf("invalid length {}, expected an array of length 2", r.size());
    TW_TRY(uint64_t first, chunk_index(r[0]));
    TW_TRY(uint64_t last, chunk_index(r[1]));
    out[id] = {first, last};
  }
  return out;
}

Result<GrantFiles> grant_files_from_value(const Json& v) {
  TW_TRY(const Json* o, as_object(v, "struct GrantFiles"));
  Fields f{*o};
  GrantFiles g;
  TW_TRY(g.ids, f.str_list("ids"));
  // A missing "ranges" leaves the map empty, which matches grant_files_to_record: it omits the key
  // when there are no ranges.
  if (auto it = o->find("ranges"); it != o->end()) {
    TW_TRY(g.ranges, ranges_from_value(*it));
  }
  TW_TRY(g.keyNonce, f.str("keyNonce"));
  TW_TRY(g.keyCiphertext, f.str("keyCiphertext"));
  TW_TRY(g.nonce, f.str("nonce"));
  TW_TRY(g.ciphertext, f.str("ciphertext"));
  return g;
}

OJson grant_files_to_record(const GrantFiles& g) {
  OJson o = OJson::object();
  o["ids"] = g.ids;
  if (!g.ranges.empty()) {
    OJson r = OJson::object();
    for (const auto& [id, range] : g.ranges) r[id] = OJson::array({range.first, range.second});
    o["ranges"] = std::move(r);
  }
  o["keyNonce"] = g.keyNonce;
  o["keyCiphertext"] = g.keyCiphertext;
  o["nonce"] = g.nonce;
  o["ciphertext"] = g.ciphertext;
  return o;
}

// Unsigned decimal: digits with one optional leading "+", no overflow.
std::optional<uint64_t> parse_chunk_number(std::string_view s) {
  s = trim_ws(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Catches a blank string and a lone "+", which would otherwise skip the loop and come back as 0.
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d against the limit without computing it. With v = 1844674407370955161, d = 5
    // gives exactly UINT64_MAX and passes, while for d = 6 the right side drops to
    // 1844674407370955160 and the number is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

OJson grant_payload_to_record(const GrantPayload& p) {
  OJson o = OJson::object();
  o["v"] = p.v;
  o["id"] = p.id;
  o["candidate"] = p.candidate;
  o["employer"] = p.employer;
  o["packId"] = p.packId;
  o["scope"] = p.scope;
  o["createdAt"] = p.createdAt;
  o["expiresAt"] = p.expiresAt;
  OJson wraps = OJson::array();
  for (const auto& w : p.wraps) {
    OJson wj = OJson::object();
    wj["section"] = w.section;
    wj["nonce"] = w.nonce;
    wj["ciphertext"] = w.ciphertext;
    wraps.push_back(std::move(wj));
  }
  o["wraps"] = std::move(wraps);
  if (p.files) o["files"] = grant_files_to_record(*p.files);
  // Written only when true; the reader takes a missing key as false, so the flag survives a round
  // trip.
  if (p.packSigned) o["packSigned"] = true;
  return o;
}

std::string serialize_grant_payload(const GrantPayload& p) { return dump_compact(grant_payload_to_record(p)); }

// Stops at the first field that does not fit. Ids are taken as plain strings here; check_grant_ids
// is the separate step that validates them.
Result<GrantPayload> grant_payload_from_value(const Json& v) {
  TW_TRY(const Json* o, as_object(v, "struct GrantPayload"));
  Fields f{*o};
  GrantPayload p;
  TW_TRY(p.v, f.str("v"));
  TW_TRY(p.id, f.str("id"));
  TW_TRY(p.candidate, f.str("candidate"));
  TW_TRY(p.employer, f.str("employer"));
  TW_TRY(p.packId, f.str("packId"));
  TW_TRY(p.scope, f.str_list("scope"));
  TW_TRY(p.createdAt, f.i64("createdAt"));
  TW_TRY(p.expiresAt, f.i64("expiresAt"));
  TW_TRY(Json wraps, f.any("wraps"));
  if (!wraps.is_array()) return invalid_type(wraps, "a sequence");
  for (const auto& w : wraps) {
    TW_TRY(KeyWrap kw, key_wrap_from_value(w));
    p.wraps.push_back(std::move(kw));
  }
  if (f.has("files")) {
    TW_TRY(GrantFiles g, grant_files_from_value(o->at("files")));
    p.files = std::move(g);
  }
  TW_TRY(std::optional<bool> signed_pack, f.opt_bool("packSigned"));
  p.packSigned = signed_pack.value_or(false);
  return p;
}

Status check_grant_ids(const GrantPayload& p) {
  TW_CHECK(check_short_id("гранта", p.id));
  TW_CHECK(check_short_id("пакета", p.packId));
  if (p.files) {
    for (const auto& id : p.files->ids) TW_CHECK(check_file_id(id));
    // Range keys are checked in their own right because parsing does not tie them to the ids list,
    // so a range may name an id that the list lacks.
    for (const auto& [id, range] : p.files->ranges) TW_CHECK(check_file_id(id));
  }
  return ok_status();
}

Result<GrantPayload> grant_payload_from_json(std::string_view text) {
  TW_TRY(Json v, parse_json(text));
  return grant_payload_from_value(v);
}

// Hashes the shared secret, label, pack id, ":" and section with SHA-256, in that order. Each
// section of a pack thus gets its own wrapping key, and any change to the order or separator would
// leave already issued grants unopenable.
Secret32 derive_grant_key(const Secret32& shared, std::string_view pack_id, std::string_view section) {
  std::string input(reinterpret_cast<const char*>(shared.data()), shared.size());
  input += kGrantLabel;
  input += pack_id;
  input += ':';
  input += section;
  Secret32 out;
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), out.data());
  secure_zero(input.data(), input.size());
  return out;
}

// Authenticated but not encrypted: pack "p1" and section "s1" give "grant:v1:p1:s1". Sealing and
// opening must use the same text, or decryption fails.
std::string grant_aad(std::string_view pack_id, std::string_view section) {
  return fmt::format("grant:v1:{}:{}", pack_id, section);
}

// Draws a fresh random nonce on each call and returns it beside the ciphertext, since opening
// needs it. The section name is both stored in the wrap and bound into the authenticated text.
KeyWrap seal_for_grant(const Secret32& key, std::string_view pack_id, std::string_view section, ByteView plain) {
  uint8_t nonce[kAeadNonceBytes];
  random_bytes(nonce, sizeof nonce);
  Bytes sealed = aead_seal(key.data(), nonce, as_bytes(grant_aad(pack_id, section)), plain);
  return KeyWrap{std::string(section), base64_encode(ByteView(nonce, sizeof nonce)), base64_encode(sealed)};
}

KeyWrap wrap_section_key(const Secret32& shared, std::string_view pack_id, std::string_view section,
                         const Secret32& key) {
  Secret32 wrap_key = derive_grant_key(shared, pack_id, section);
  return seal_for_grant(wrap_key, pack_id, section, ByteView(key.data(), key.size()));
}

namespace {
std::optional<Bytes> open_sealed(const Secret32& key, ByteView nonce, ByteView ct, std::string_view aad) {
  // The nonce is passed on as a bare pointer, so its length must be settled here. A ciphertext
  // shorter than the tag gives the same empty result as a failed decryption.
  if (nonce.size() != kAeadNonceBytes || ct.size() < kAeadTagBytes) return std::nullopt;
  return aead_open(key.data(), nonce.data(), as_bytes(aad), ct);
}
}  // namespace

// The caller supplies two of the error texts: open_failed is for a ciphertext that is too short or
// does not authenticate, bad_length for one that opens to something other than 32 bytes.
Result<Secret32> unwrap_section_key(const Secret32& shared, std::string_view pack_id, std::string_view section,
                                    std::string_view nonce_b64, std::string_view ciphertext_b64,
                                    std::string_view open_failed, std::string_view bad_length) {
  TW_TRY(Bytes nonce, base64_decode(nonce_b64));
  TW_TRY(Bytes ct, base64_decode(ciphertext_b64));
  // Checked ahead of open_sealed so that a wrong nonce length gets its own message instead of
  // open_failed.
  if (nonce.size() != kAeadNonceBytes) return errf("nonce: нужно {} байта, получено {}", kAeadNonceBytes, nonce.size());
  Secret32 wrap_key = derive_grant_key(shared, pack_id, section);
  auto plain = open_sealed(wrap_key, nonce, ct, grant_aad(pack_id, section));
  if (!plain) return err(std::string(open_failed));
  // Secret32 is built below from a pointer without a length, so the size has to be confirmed
  // first.
  if (plain->size() != 32) {
    secure_zero(plain->data(), plain->size());
    return err(std::string(bad_length));
  }
  Secret32 key(plain->data());
  secure_zero(plain->data(), plain->size());
  return key;
}

// Accepts "a" for a file without a range, "a:0-2" for chunks 0 to 2 inclusive and "a:3" for 3 to
// 3. Blank entries are skipped, and the first bad entry fails the whole list.
Result<std::map<std::string, FileSpec>> parse_file_specs(const std::vector<std::string>& items) {
  std::map<std::string, FileSpec> out;
  for (const auto& raw : items) {
    std::string_view entry = trim_ws(raw);
    if (entry.empty()) continue;
    FileSpec spec;
    auto colon = entry.find(':');
    if (colon == std::string_view::npos) {
      spec.id = std::string(entry);
    } else {
      spec.id = std::string(trim_ws(entry.substr(0, colon)));
      std::string_view range = trim_ws(entry.substr(colon + 1));
      auto unreadable = [&] {
        return errf("диапазон «{}» не читается — нужен вид START-END или N (например, 0-2)", range);
      };
      // Splits at the first dash only: "1-2-3" leaves "2-3" as the end, which is not a number and
      // is refused, as are "-2" and "2-".
      auto dash = range.find('-');
      std::optional<uint64_t> start, end;
      if (dash == std::string_view::npos) {
        start = end = parse_chunk_number(range);
      } else {
        start = parse_chunk_number(range.substr(0, dash));
        end = parse_chunk_number(range.substr(dash + 1));
      }
      if (!start || !end) return unreadable();
      // The end is inclusive, so refusing UINT64_MAX keeps end + 1 representable.
      if (*start > *end || *end == UINT64_MAX)
        return errf("диапазон «{}» пуст — начало должно быть не больше конца", range);
      spec.range = std::make_pair(*start, *end);
    }
    if (spec.id.empty()) return errf("в списке файлов пустой id: «{}»", entry);
    std::string id = spec.id;
    // A repeated id replaces the earlier entry: "a:0-1" followed by "a:5" leaves only 5 to 5.
    out[id] = std::move(spec);
  }
  return out;
}

// Opens two layers: the caller's secret and the candidate's key give the shared secret, that
// unwraps the index key, and the index key decrypts the index. The result is checked to be UTF-8
// but not parsed as JSON.
Result<std::string> open_grant_file_index(const Secret32& own_secret, const GrantPayload& grant) {
  if (!grant.files) return err("грант не выдаёт отдельные файлы");
  const GrantFiles& g = *grant.files;
  TW_TRY(Secret32 shared, ecdh_shared_x(own_secret, grant.candidate));
  TW_TRY(Secret32 index_key,
         unwrap_section_key(shared, grant.packId, kFileIndexSection, g.keyNonce, g.keyCiphertext,
                            "ключ индекса файлов не разворачивается (грант выдан другому ключу?)",
                            "ключ индекса файлов неверной длины"));
  TW_TRY(Bytes nonce, base64_decode(g.nonce));
  TW_TRY(Bytes ct, base64_decode(g.ciphertext));
  if (nonce.size() != kAeadNonceBytes) return errf("nonce: нужно {} байта, получено {}", kAeadNonceBytes, nonce.size());
  // The index key is used directly, without derive_grant_key, but with the same authenticated text
  // as its own wrap; the two layers have separate nonces.
  auto plain = open_sealed(index_key, nonce, ct, grant_aad(grant.packId, kFileIndexSection));
  if (!plain) return err("индекс файлов не расшифровывается");
  std::string text(plain->begin(), plain->end());
  secure_zero(plain->data(), plain->size());
  if (!is_valid_utf8(text)) return err("invalid utf-8 sequence");
  return text;
}

}  // namespace tw
