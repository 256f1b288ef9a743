// Operations on the pack's files: add (documents and the photo), remove, take out, report, and
// re-seal every file under new keys. Chunk files of an old state are deleted only after the
// index that stops listing them is saved. The changes run under the pack's exclusive lock from
// the read of the index on; the readers hold it shared while they read the index and chunks.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/keys.hpp"
#include "db/db.hpp"
#include "files/file_index.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

struct FileLimits {
  uint64_t max_file = 104857600;  // 100 MiB
  uint64_t max_pack = 524288000;  // 500 MiB, files of kind "file" added
  uint64_t chunk_size = 262144;   // 256 KiB
};
inline constexpr uint64_t kPhotoMaxBytes = 5242880;

struct FileEntryView {
  std::string id, kind, name, mime;
  uint64_t size = 0;
  uint64_t chunks = 0;
  std::string state = "local";
};

struct StorageReport {
  uint64_t files = 0;
  uint64_t bytes = 0;
  std::optional<StoreDescriptor> store;
  std::optional<FileEntryView> photo;
  std::vector<FileEntryView> rows;
};

OJson to_json(const FileEntryView& v);
OJson to_json(const StorageReport& r);

struct FilesRotation {
  uint64_t files = 0;
  uint64_t chunks = 0;
};

// Media type by the last extension of the path's last component (lower-cased).
std::string mime_from_extension(const std::filesystem::path& path);
// The text when it holds a non-white-space character, else none.
std::optional<std::string> non_empty_text(const std::optional<std::string>& text);

// A failure leaves no chunk of the file behind that the saved pack does not list.
Result<FileEntry> add_pack_file(Db& db, const std::filesystem::path& data_dir, const Secret32& identity,
                                const std::filesystem::path& path, std::optional<std::string> name,
                                std::optional<std::string> mime, const FileLimits& limits, std::string_view kind);
Status remove_pack_file(Db& db, const std::filesystem::path& data_dir, const Secret32& identity,
                        std::string_view file_id);
Result<Bytes> decrypt_pack_file(const std::filesystem::path& data_dir, const Secret32& identity,
                                std::string_view file_id);
// Writes the plaintext to `out` (created or replaced); returns the byte count.
Result<uint64_t> export_pack_file(const std::filesystem::path& data_dir, const Secret32& identity,
                                  std::string_view file_id, const std::filesystem::path& out);
Result<std::optional<FileEntry>> find_photo_entry(const std::filesystem::path& data_dir, const Secret32& identity);
// Reads the index only; each row's state comes from `states` (the `pack_files` mirror, see
// `upload_state_of`), "local" without them.
Result<StorageReport> pack_storage_report(const std::filesystem::path& data_dir, const Secret32& identity,
                                          const UploadStates& states = {});
// Every entry re-sealed under a new file key; presigned links and "pack.presigned.json" dropped.
Result<FilesRotation> rotate_pack_files(Db& db, const std::filesystem::path& data_dir, const Secret32& identity);

}  // namespace tw
