// The public thumbnail of the user's photo (meta `public_photo`).
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <string>

#include <filesystem>

#include "crypto/keys.hpp"
#include "db/db.hpp"
#include "files/file_index.hpp"
#include "files/pack_files.hpp"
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

inline constexpr const char* kPublicPhotoKey = "public_photo";

// Refuses a JPEG above 24576 bytes; stores the thumbnail enabled.
Result<PublicPhoto> store_public_photo(Db& db, std::string_view source_sha256, std::string_view jpeg, uint32_t width,
                                       uint32_t height);
Result<PublicPhoto> set_public_photo_enabled(Db& db, bool enabled);

// Checks and decodes the image, builds the thumbnail, adds the photo to the pack (replacing an
// earlier one) and stores the thumbnail.
Result<FileEntry> set_pack_photo(Db& db, const std::filesystem::path& data_dir, const Secret32& identity,
                                 const std::filesystem::path& path, const FileLimits& limits);
// Decrypts the photo into `out`; the byte count.
Result<uint64_t> read_pack_photo(const std::filesystem::path& data_dir, const Secret32& identity,
                                 const std::filesystem::path& out);
// Removes the photo from the pack and the thumbnail row.
Status remove_pack_photo(Db& db, const std::filesystem::path& data_dir, const Secret32& identity);

}  // namespace tw
