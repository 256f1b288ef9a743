// Nostr events: the record, its id, signing, verification, the two JSON forms,
// and the npub / nsec texts of keys.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/keys.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

using Tags = std::vector<std::vector<std::string>>;

struct Event {
  std::string id;      // 64 lowercase hex
  std::string pubkey;  // 64 lowercase hex, x-only
  uint64_t created_at = 0;
  uint64_t kind = 0;
  Tags tags;
  std::string content;
  std::string sig;  // 128 lowercase hex

  bool operator==(const Event&) const = default;
};

// Appends `s` as a JSON string: only '"', '\\' and characters below U+0020 are escaped.
void json_escape_append(std::string& out, std::string_view s);
// Appends tags as a compact JSON array of arrays of strings.
void tags_json_append(std::string& out, const Tags& tags);

// The compact array [0,pubkey,created_at,kind,tags,content] that the id hashes.
std::string event_id_serialization(std::string_view pubkey, uint64_t created_at, uint64_t kind,
                                   const Tags& tags, std::string_view content);
// Lowercase hex SHA-256 of the serialization above.
std::string event_id(std::string_view pubkey, uint64_t created_at, uint64_t kind, const Tags& tags,
                     std::string_view content);

// Signs deterministically (BIP-340, no auxiliary randomness).
Event sign_event(const KeyPair& keys, uint64_t kind, Tags tags, std::string content, uint64_t created_at);
// Signs an event whose id is already computed (hex).
Event sign_event_with_id(const KeyPair& keys, std::string id, uint64_t kind, Tags tags, std::string content,
                         uint64_t created_at);

// Recomputes the id, checks pubkey and the signature.
Status verify_event(const Event& ev);

// Record form: compact, members id, pubkey, created_at, kind, tags, content, sig.
std::string event_to_json(const Event& ev);
// Value form: a generic object (members sorted by name when written).
Json event_to_value(const Event& ev);
// Reads the record form (an object) or the 7-element array form; nothing but white space after.
Result<Event> event_from_json(std::string_view text);
Result<Event> event_from_value(const Json& v);

// Kinds a relay keeps one event of per author (0, 3, 10000-19999) and per author and "d" tag
// (30000-39999); of two with the same created_at it keeps the lower id.
bool is_replaceable_kind(uint64_t kind);
bool is_addressable_kind(uint64_t kind);
// The value of the first "d" tag; none when the event has no "d" tag.
std::optional<std::string> d_tag_of(const Tags& tags);

// bech32 "npub" of a hex x-only key; "nsec" of a 32-byte secret.
Result<std::string> npub_encode(std::string_view pubkey_hex);
std::string nsec_encode(const Secret32& secret);

}  // namespace tw
