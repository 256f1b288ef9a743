// Grants: the payload a candidate sends an employer (wrapped section keys and, for single
// files, a sealed reduced file index), its strict reader, the wrap-key derivation from the
// parties' ECDH secret, the file-spec syntax and the opening of the file index.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/keys.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

struct KeyWrap {
  std::string section;
  std::string nonce;       // base64 of 24 bytes
  std::string ciphertext;  // base64 of the sealed 32-byte key
};

struct GrantFiles {
  std::vector<std::string> ids;  // byte order
  std::map<std::string, std::pair<uint64_t, uint64_t>> ranges;  // file id -> [first, last]
  std::string keyNonce;
  std::string keyCiphertext;
  std::string nonce;
  std::string ciphertext;
};

struct GrantPayload {
  std::string v = "1";
  std::string id;
  std::string candidate;
  std::string employer;
  std::string packId;
  std::vector<std::string> scope;
  int64_t createdAt = 0;
  int64_t expiresAt = 0;  // 0 or less: never expires
  std::vector<KeyWrap> wraps;
  std::optional<GrantFiles> files;
  // "packSigned": the candidate signs its pack files (`sign_pack_file`), so a copy without its
  // signature is not the candidate's. Written only when true; older grants read as false.
  bool packSigned = false;
};

// Compact JSON in declared order; `files` left out when absent, `ranges` when empty,
// `packSigned` when false.
std::string serialize_grant_payload(const GrantPayload& p);
OJson grant_payload_to_record(const GrantPayload& p);
// Strict reader: required members, no duplicates, unknown members ignored, nothing after the
// object; serde-style messages ("missing field `id`", "invalid type: ..., expected struct KeyWrap").
Result<GrantPayload> grant_payload_from_json(std::string_view text);
Result<GrantPayload> grant_payload_from_value(const Json& v);
// A received grant's ids in the shapes nodes make: its id, the pack id and the file ids (of
// `ids` and of `ranges`). The reason names the first that fails.
Status check_grant_ids(const GrantPayload& p);

inline constexpr const char* kGrantLabel = "tarnwick-grant-v1";
inline constexpr const char* kFileIndexSection = "files:index";

// SHA-256(shared ‖ "tarnwick-grant-v1" ‖ packId ‖ ":" ‖ section).
Secret32 derive_grant_key(const Secret32& shared, std::string_view pack_id, std::string_view section);
// "grant:v1:{pack}:{section}".
std::string grant_aad(std::string_view pack_id, std::string_view section);

// Seals bytes under a key with a fresh nonce and the grant's associated data for `section`.
KeyWrap seal_for_grant(const Secret32& key, std::string_view pack_id, std::string_view section, ByteView plain);
// Seals a 32-byte key for one section (or "files:index").
KeyWrap wrap_section_key(const Secret32& shared, std::string_view pack_id, std::string_view section,
                         const Secret32& key);
// Opens a wrap: base64 errors as the decoder's text; `open_failed` when the tag does not verify;
// `bad_length` when the key is not 32 bytes.
Result<Secret32> unwrap_section_key(const Secret32& shared, std::string_view pack_id, std::string_view section,
                                    std::string_view nonce_b64, std::string_view ciphertext_b64,
                                    std::string_view open_failed, std::string_view bad_length);

// One file item: id alone (whole file), id:N or id:START-END (zero-based, inclusive).
struct FileSpec {
  std::string id;
  std::optional<std::pair<uint64_t, uint64_t>> range;
};
// Blank entries skipped; a later spec of the same id replaces the earlier. Empty map: no file part.
Result<std::map<std::string, FileSpec>> parse_file_specs(const std::vector<std::string>& items);

// The granted file index as JSON text, opened with the recipient's secret.
Result<std::string> open_grant_file_index(const Secret32& own_secret, const GrantPayload& grant);

}  // namespace tw
