// Settings of the node: text rows of the table meta (key, value).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "util/result.hpp"
#include "util/time.hpp"  // unix_now

namespace tw {

// The value, or none when there is no row, the value is NULL or the read fails.
std::optional<std::string> meta_get(Db& db, std::string_view key);

// Upsert; the error is the database's own text.
Status meta_set(Db& db, std::string_view key, std::string_view value);

// Like meta_get, and none when the value is blank; a value returned keeps its blanks.
std::optional<std::string> meta_get_nonempty(Db& db, std::string_view key);

// `pow_bits` as an unsigned 32-bit number: trimmed, optional leading "+", digits only.
std::optional<uint32_t> pow_bits_get(Db& db);

inline constexpr const char* kNoIdentity = "сначала создайте ключ в разделе «Настройки → Идентичность»";

// meta nostr_pubkey as stored; kNoIdentity when there is no row or it is NULL.
Result<std::string> own_pubkey_hex(Db& db);

}  // namespace tw
