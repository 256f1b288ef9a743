/*
 * Keeps card pictures as files named by the SHA-256 of their bytes and removes the ones no card
 * uses. An embedded data: image is decoded, written to the cache folder and replaced by a short
 * "cache:hash:type" reference, which the profiles table stores; web links pass through unchanged.
 * Reading reverses this and rebuilds a data: URL from the file. Equal images share one file, so
 * the cleaner first gathers all referenced names from the database and only then walks the folder.
 * The cleaner runs at most about once a day, with its time and report kept in the meta table.
 */
#include "cards/pictures.hpp"

#include <openssl/evp.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <system_error>

#include "cards/text.hpp"
#include "crypto/aead.hpp"
#include "db/meta.hpp"
#include "util/encoding.hpp"
#include "util/fs.hpp"
#include "util/num.hpp"
#include "util/time.hpp"

namespace tw {
namespace {

// A media type safe to put into a data: URL.
bool media_type_ok(std::string_view t) {
  // The prefix "image/" is six characters long, so a size of 6 means an empty subtype.
  // "image/svg+xml" passes; uppercase letters and parameters such as "image/png;x" do not.
  if (!std::string_view(t).starts_with("image/") || t.size() == 6) return false;
  for (char c : t.substr(6)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

OJson to_json(const PictureGcReport& r) {
  OJson o = OJson::object();
  o["scanned"] = r.scanned;
  o["kept"] = r.kept;
  o["removed"] = r.removed;
  o["bytesFreed"] = r.bytes_freed;
  o["skippedYoung"] = r.skipped_young;
  o["errors"] = r.errors;
  o["dryRun"] = r.dry_run;
  return o;
}

// Reads back the JSON that to_json writes, so the key names in both must change together. The
// first field that fails ends the parse with its error.
Result<PictureGcReport> picture_gc_report_from_text(std::string_view text) {
  TW_TRY(Json v, parse_json(text));
  TW_CHECK(as_object(v, "struct PictureGcReport"));
  Fields f{v};
  PictureGcReport r;
  TW_TRY(r.scanned, f.u64("scanned"));
  TW_TRY(r.kept, f.u64("kept"));
  TW_TRY(r.removed, f.u64("removed"));
  TW_TRY(r.bytes_freed, f.u64("bytesFreed"));
  TW_TRY(r.skipped_young, f.u64("skippedYoung"));
  TW_TRY(r.errors, f.str_list("errors"));
  TW_TRY(r.dry_run, f.boolean("dryRun"));
  return r;
}

// Returns the text to store in the card, or nothing when the picture is refused or cannot be
// written.
std::optional<std::string> cache_card_picture(const std::filesystem::path& data_dir, const std::string& picture) {
  std::string p = trim_text(picture);
  if (p.size() < 5) return std::nullopt;
  if (std::string_view(p).starts_with("http://") || std::string_view(p).starts_with("https://")) return p;
  if (!std::string_view(p).starts_with("data:")) return std::nullopt;
  std::size_t comma = p.find(',');
  if (comma == std::string::npos) return std::nullopt;
  // For "data:image/png;base64,AAAA" the comma is at 21, so the header is the 16 characters
  // "image/png;base64"; cutting the 7 of ";base64" leaves "image/png".
  std::string_view header = std::string_view(p).substr(5, comma - 5);
  constexpr std::string_view kB64 = ";base64";
  if (!std::string_view(header).starts_with("image/") || header.size() <= 6 || header.size() < kB64.size() ||
      header.substr(header.size() - kB64.size()) != kB64)
    return std::nullopt;
  std::string media(header.substr(0, header.size() - kB64.size()));
  // The media type later goes into a data: URL: only plain type characters pass.
  for (char c : std::string_view(media).substr(6)) {
    // A semicolon is not allowed, so a type with further parameters, such as
    // "image/svg+xml;charset=utf-8", is refused.
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-';
    if (!ok) return std::nullopt;
  }
  auto bytes = base64_decode(std::string_view(p).substr(comma + 1));
  if (!bytes) return std::nullopt;
  // The size limit applies to the decoded bytes and matches the one read_card_picture uses, so a
  // file written here is not too large to read back.
  if (bytes->empty() || bytes->size() > kCardPictureMaxBytes) return std::nullopt;
  // The name depends only on the content: the same image on a second card finds the existing file
  // and is not written again.
  std::string name = sha256_hex(*bytes);
  std::filesystem::path dir = data_dir / kCardPicturesDir;
  std::filesystem::path file = dir / name;
  // Only a regular file counts as cached; a symbolic link in its place is replaced, and a
  // folder that is a link is never written through.
  struct stat ls {};
  if (::lstat(file.c_str(), &ls) != 0 || !S_ISREG(ls.st_mode)) {
    if (!create_cache_dir(dir)) return std::nullopt;
    if (!write_cache_file(file, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())))
      return std::nullopt;
  }
  return "cache:" + name + ":" + media;
}

// Web links come back as they are, and a cache reference becomes a data: URL. Nothing is returned
// for a malformed reference, or when the file is gone or unreadable, so callers need a fallback.
std::optional<std::string> read_card_picture(const std::filesystem::path& data_dir, const std::string& picture) {
  std::string p = trim_text(picture);
  if (p.size() < 6) return std::nullopt;
  if (p.size() >= 7 && (std::string_view(p).starts_with("http://") || std::string_view(p).starts_with("https://"))) return p;
  if (!std::string_view(p).starts_with("cache:")) return std::nullopt;
  std::string_view rest = std::string_view(p).substr(6);
  std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view name = rest.substr(0, colon);
  std::string_view media = rest.substr(colon + 1);
  // Only our own names become paths, and only image types go into the URL.
  if (!is_lower_hex64(name) || !media_type_ok(media)) return std::nullopt;
  const std::filesystem::path dir = data_dir / kCardPicturesDir;
  struct stat ls {};
  if (::lstat(dir.c_str(), &ls) != 0 || !S_ISDIR(ls.st_mode)) return std::nullopt;
  auto data = read_cache_file(dir / std::string(name), kCardPictureMaxBytes);
  if (!data) return std::nullopt;
  return image_data_url(media, *data);
}

// Checks the type itself rather than relying on the caller. Type "image/png" with the bytes "Hi"
// gives "data:image/png;base64,SGk=".
std::optional<std::string> image_data_url(std::string_view media, std::string_view bytes) {
  if (!media_type_ok(media)) return std::nullopt;
  return "data:" + std::string(media) + ";base64," + base64_encode(as_bytes(bytes));
}

// Past the symbolic link check, each scanned file ends up in one place: kept, skipped as young,
// removed or listed in errors. In a dry run, removed and bytes_freed tell what would go, and
// nothing is deleted.
Result<PictureGcReport> collect_picture_garbage(Db& db, const std::filesystem::path& data_dir, bool dry_run,
                                                uint64_t min_age_secs) {
  // A query error must end the call before any file is touched: with an incomplete set, pictures
  // still in use would look unreferenced.
  std::set<std::string> referenced;
  {
    TW_TRY(Stmt st, db.prepare("SELECT picture FROM profiles WHERE picture LIKE 'cache:%'"));
    while (true) {
      TW_TRY(bool row, st.step());
      if (!row) break;
      std::string v = st.text(0);
      // SQLite's LIKE ignores ASCII case, so "CACHE:" would match the query too; this test demands
      // the exact prefix.
      if (!std::string_view(v).starts_with("cache:")) continue;
      std::size_t colon = v.find(':', 6);
      if (colon == std::string::npos) continue;
      // The name lies between position 6 and the next colon: in "cache:ab:image/png" the colon is
      // at 8, which gives "ab".
      referenced.insert(v.substr(6, colon - 6));
    }
  }
  PictureGcReport rep;
  rep.dry_run = dry_run;
  std::error_code ec;
  const std::filesystem::path dir = data_dir / kCardPicturesDir;
  // A cache folder that is a symbolic link is never cleaned through.
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(dir, ec))) {
    rep.errors.push_back(fmt::format("{}: символическая ссылка — каталог кэша пропущен", kCardPicturesDir));
    return rep;
  }
  std::filesystem::directory_iterator it(dir, ec);
  // A folder that cannot be opened, for example because no picture was cached yet, gives an empty
  // report rather than an error.
  if (ec) return rep;
  const int64_t now = unix_now();
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    std::error_code e2;
    if (!entry.is_regular_file(e2)) continue;
    ++rep.scanned;
    std::string name = entry.path().filename().string();
    if (referenced.count(name)) {
      ++rep.kept;
      continue;
    }
    struct stat sb {};
    if (::stat(entry.path().c_str(), &sb) == 0) {
      int64_t age = now - static_cast<int64_t>(sb.st_mtime);
      // A picture file is written before its card row is stored, so a fresh file may be
      // unreferenced only for the moment. The minimum age keeps it from being removed in that gap.
      if (age >= 0 && static_cast<uint64_t>(age) < min_age_secs) {
        ++rep.skipped_young;
        continue;
      }
    }
    uint64_t size = entry.file_size(e2);
    if (e2) size = 0;
    if (dry_run) {
      ++rep.removed;
      rep.bytes_freed += size;
      continue;
    }
    if (std::filesystem::remove(entry.path(), e2) && !e2) {
      ++rep.removed;
      rep.bytes_freed += size;
    } else {
      // remove can return false without an error code when the file is already gone; the text for
      // ENOENT fills in for it.
      rep.errors.push_back(name + ": " + (e2 ? error_code_text(e2) : errno_text(ENOENT)));
    }
  }
  return rep;
}

std::optional<PictureGcReport> run_pictures_gc(Db& db, const std::filesystem::path& data_dir) {
  const int64_t now = unix_now();
  // A signed decimal as stored, not trimmed; anything else counts as 0.
  const int64_t last = parse_i64(meta_get(db, "pictures_gc_at").value_or("")).value_or(0);
  // A run at 1000000 makes a call at 1050000 return nothing, since only 50000 of the 86400 seconds
  // have passed.
  if (last > 0 && now - last < 86400) return std::nullopt;
  auto rep = collect_picture_garbage(db, data_dir, false, 600);
  // A failed collection leaves the stored time alone, so the next call tries again instead of
  // waiting a day.
  if (!rep) return std::nullopt;
  (void)db_exec(db, "INSERT INTO meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2",
                "pictures_gc_at", std::to_string(now));
  (void)db_exec(db, "INSERT INTO meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2",
                "pictures_gc_report", dump_compact(to_json(*rep)));
  return std::move(*rep);
}

}  // namespace tw
