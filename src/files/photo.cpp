/*
 * Keeps the user's photo as an encrypted pack file and, beside it, a small JPEG thumbnail stored
 * as JSON in the `public_photo` meta row. Setting a photo checks the source and builds the
 * thumbnail first, then takes the pack lock, adds the file and writes the row. Reading and
 * removing look the photo up in the file index and pass its id to the general pack file
 * operations. The `enabled` flag lives in the same JSON, so switching it rewrites the row while
 * the image stays as it was.
 */
#include "files/photo.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "db/meta.hpp"
#include "db/transaction.hpp"
#include "files/image.hpp"
#include "pack/lock.hpp"
#include "util/encoding.hpp"
#include "util/fs.hpp"

namespace tw {

Result<PublicPhoto> public_photo_from_value(const Json& v) {
  TW_TRY(const Json* o, as_object(v, "struct PublicPhoto"));
  Fields f{*o};
  PublicPhoto p;
  TW_TRY(p.data_url, f.str("dataUrl"));
  TW_TRY(p.bytes, f.u64("bytes"));
  TW_TRY(p.width, f.u32("width"));
  TW_TRY(p.height, f.u32("height"));
  TW_TRY(p.source_sha256, f.str("sourceSha256"));
  // A row without `enabled` keeps the struct's default of true, while a member of the wrong type
  // is still an error.
  if (o->contains("enabled")) {
    TW_TRY(p.enabled, f.boolean("enabled"));
  }
  return p;
}

OJson public_photo_to_json(const PublicPhoto& p) {
  OJson o = OJson::object();
  o["dataUrl"] = p.data_url;
  o["bytes"] = p.bytes;
  o["width"] = p.width;
  o["height"] = p.height;
  o["sourceSha256"] = p.source_sha256;
  o["enabled"] = p.enabled;
  return o;
}

std::string serialize_public_photo(const PublicPhoto& p) { return dump_compact(public_photo_to_json(p)); }

std::optional<PublicPhoto> read_public_photo(Db& db) {
  auto text = meta_get(db, "public_photo");
  if (!text) return std::nullopt;
  auto v = parse_json(*text);
  if (!v) return std::nullopt;
  auto p = public_photo_from_value(*v);
  if (!p) return std::nullopt;
  return std::move(*p);
}

namespace {

constexpr const char* kPhotoMediaTypes[] = {"image/jpeg", "image/png", "image/webp", "image/gif"};

}  // namespace

Result<PublicPhoto> store_public_photo(Db& db, std::string_view source_sha256, std::string_view jpeg, uint32_t width,
                                       uint32_t height) {
  // The cap applies to the raw JPEG. Base64 adds a third, so 24576 bytes become 32768 characters
  // in the data URL.
  if (jpeg.size() > kThumbnailMaxBytes)
    return errf("миниатюра {} байт больше лимита {} байт", jpeg.size(), kThumbnailMaxBytes);
  PublicPhoto p;
  p.data_url = "data:image/jpeg;base64," + base64_encode(as_bytes(jpeg));
  p.bytes = jpeg.size();
  p.width = width;
  p.height = height;
  p.source_sha256 = std::string(source_sha256);
  p.enabled = true;
  TW_CHECK(db_exec(db, "INSERT INTO meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2",
                   kPublicPhotoKey, serialize_public_photo(p)));
  return p;
}

Result<PublicPhoto> set_public_photo_enabled(Db& db, bool enabled) {
  // Read and written in one write transaction: a new photo stored meanwhile is never replaced
  // by the old thumbnail.
  return immediate_transaction(db, [&]() -> Result<PublicPhoto> {
    auto p = read_public_photo(db);
    // An unreadable row ends up here as well, because `read_public_photo` gives none for bad JSON
    // just as for a missing row.
    if (!p) return err("миниатюры нет: сначала установите фотографию");
    p->enabled = enabled;
    TW_CHECK(db_exec(db, "UPDATE meta SET value = ?2 WHERE key = ?1", kPublicPhotoKey, serialize_public_photo(*p)));
    return std::move(*p);
  });
}

Result<FileEntry> set_pack_photo(Db& db, const std::filesystem::path& data_dir, const Secret32& identity,
                                 const std::filesystem::path& path, const FileLimits& limits) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errf("{}: {}", path.string(), errno_text(errno));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Refuses by length before anything is read. `read_file` below gets the same cap, since the file
  // can grow between the two calls.
  if (size > kPhotoMaxBytes) return errf("файл {} байт превышает лимит фотографии {} байт", size, kPhotoMaxBytes);
  // The type comes from the extension alone; whether the content really is an image is left to
  // `make_thumbnail`.
  const std::string media = mime_from_extension(path);
  if (std::none_of(std::begin(kPhotoMediaTypes), std::end(kPhotoMediaTypes), [&](const char* t) { return media == t; }))
    return errf("фотография должна быть одним из: {} (получено {})", fmt::join(kPhotoMediaTypes, ", "), media);
  TW_TRY(std::string bytes, read_file(path, kPhotoMaxBytes));
  TW_TRY(Thumbnail thumb, make_thumbnail(bytes));
  // Swapping with an empty string gives the buffer back, where `clear` would keep its capacity.
  // `add_pack_file` works from the path and has no need of it.
  std::string().swap(bytes);
  // The pack's photo and its thumbnail change together.
  TW_TRY(FileLock lock, lock_pack(data_dir));
  TW_TRY(FileEntry entry, add_pack_file(db, data_dir, identity, path, std::nullopt, std::nullopt, limits, "photo"));
  TW_CHECK(store_public_photo(db, entry.sha256, thumb.jpeg, thumb.width, thumb.height));
  return entry;
}

Result<uint64_t> read_pack_photo(const std::filesystem::path& data_dir, const Secret32& identity,
                                 const std::filesystem::path& out) {
  // Held over both the lookup and the export, so the id found cannot be removed or replaced by a
  // writer in between.
  TW_TRY(FileLock lock, lock_pack(data_dir, LockMode::shared));
  TW_TRY(std::optional<FileEntry> photo, find_photo_entry(data_dir, identity));
  if (!photo) return err("в пакете нет фотографии");
  return export_pack_file(data_dir, identity, photo->id, out);
}

Status remove_pack_photo(Db& db, const std::filesystem::path& data_dir, const Secret32& identity) {
  TW_TRY(FileLock lock, lock_pack(data_dir));
  TW_TRY(std::optional<FileEntry> photo, find_photo_entry(data_dir, identity));
  if (!photo) return err("в пакете нет фотографии");
  // The thumbnail row goes only after the file is out of the pack; a failed removal returns here
  // and leaves the row in place.
  TW_CHECK(remove_pack_file(db, data_dir, identity, photo->id));
  return db_exec(db, "DELETE FROM meta WHERE key = ?1", kPublicPhotoKey);
}

}  // namespace tw
