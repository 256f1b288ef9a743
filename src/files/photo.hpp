// The public thumbnail of the user's photo (meta `public_photo`).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "db/db.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

struct PublicPhoto {
  std::string data_url;  // "data:image/jpeg;base64,…"
  uint64_t bytes = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string source_sha256;
  bool enabled = true;  // published with the card
};

// Strict reader: all members but `enabled` (default true) required, kinds checked.
Result<PublicPhoto> public_photo_from_value(const Json& v);
// Compact JSON text, members in declared order.
std::string serialize_public_photo(const PublicPhoto& p);
OJson public_photo_to_json(const PublicPhoto& p);

// The stored thumbnail; none when the row is absent, unreadable or the read fails.
std::optional<PublicPhoto> read_public_photo(Db& db);

}  // namespace tw
