// Card picture cache: inline card images stored once as files named by their SHA-256
// under "card-pictures", referenced from the index as "cache:{name}:{media type}".
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

inline constexpr const char* kCardPicturesDir = "card-pictures";
inline constexpr std::size_t kCardPictureMaxBytes = 98304;

struct PictureGcReport {
  uint64_t scanned = 0;
  uint64_t kept = 0;
  uint64_t removed = 0;
  uint64_t bytes_freed = 0;
  uint64_t skipped_young = 0;
  std::vector<std::string> errors;
  bool dry_run = false;
};
OJson to_json(const PictureGcReport& r);
// Strict reader of the stored form: all seven members with their kinds, no member twice;
// other members ignored.
Result<PictureGcReport> picture_gc_report_from_text(std::string_view text);

// A card's picture turned into what the index stores; none on any refusal or failure.
std::optional<std::string> cache_card_picture(const std::filesystem::path& data_dir, const std::string& picture);

// "data:{type};base64,{standard base64}"; none when the type is not image/[a-z0-9.+-]+.
std::optional<std::string> image_data_url(std::string_view media, std::string_view bytes);

// A stored reference turned into a web link or a data: URL; none when unreadable.
std::optional<std::string> read_card_picture(const std::filesystem::path& data_dir, const std::string& picture);

Result<PictureGcReport> collect_picture_garbage(Db& db, const std::filesystem::path& data_dir, bool dry_run,
                                                uint64_t min_age_secs);

// At most once a day; none when it did not run (or failed).
std::optional<PictureGcReport> run_pictures_gc(Db& db, const std::filesystem::path& data_dir);

}  // namespace tw
