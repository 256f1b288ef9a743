// Upload of the pack's chunks to the configured store, and presigned S3 links with their
// sidecar file "pack.presigned.json".
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crypto/keys.hpp"
#include "db/access.hpp"
#include "db/db.hpp"
#include "pack/lock.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

inline constexpr const char* kPresignedSidecarName = "pack.presigned.json";
inline constexpr uint64_t kMaxPresignSecs = 604800;

struct PresignedSidecar {
  std::string v = "1";
  int64_t updated_at = 0;
  int64_t expires_at = 0;
  std::map<std::string, std::string> urls;
};
OJson presigned_sidecar_to_json(const PresignedSidecar& s);
// All four members required; other members ignored.
Result<PresignedSidecar> presigned_sidecar_from_text(std::string_view text);

// Writes the sidecar with a two-space indent, then makes it owner-only (a failure there is ignored).
Status write_presigned_sidecar(const std::filesystem::path& data_dir, const PresignedSidecar& s);
// The sidecar next to the pack file when one is given, else the one in the data directory.
std::optional<PresignedSidecar> read_presigned_sidecar(const std::filesystem::path& data_dir,
                                                       const std::optional<std::filesystem::path>& pack_file);

struct S3KeyPair {
  std::string access_key;
  std::string secret_key;
  std::string source;
};

struct PresignRefreshReport {
  uint64_t chunks = 0;
  uint64_t urls = 0;
  uint64_t secs = 0;
  int64_t expires_at = 0;
  std::string sidecar;
  std::string creds_source;
  std::vector<std::string> errors;
};
Json to_value(const PresignRefreshReport& r);

Result<PresignRefreshReport> refresh_s3_presigned(Db& db, const std::filesystem::path& data_dir,
                                                  const Secret32* identity_secret,
                                                  const std::optional<S3KeyPair>& keys, uint64_t secs);

Status mark_files_uploaded(Db& db);
// Only the rows of the given file ids.
Status mark_files_uploaded(Db& db, const std::vector<std::string>& file_ids);

struct UploadReport {
  uint64_t files = 0;
  uint64_t chunks = 0;
  uint64_t uploaded = 0;
  uint64_t skipped = 0;
  uint64_t bytes = 0;
  std::string store;
  uint64_t workers = 0;
};
OJson upload_report_to_json(const UploadReport& r);  // members in declared order
Json to_value(const UploadReport& r);

// Puts every cached chunk of every pack file into the configured store with the upload pool,
// then records the store (and presigned links) in the file index and marks the files uploaded.
// The sending holds no lock and no database step; at its end the index is read again under the
// pack's exclusive lock and the results go only to the chunks it still lists (a file added
// meanwhile stays "local"). The check before the sending waits `check_wait` for the pack's lock.
Result<UploadReport> upload_pack_files(DbAccess& db, const std::filesystem::path& data_dir, const Secret32& identity,
                                       std::chrono::milliseconds check_wait = kPackLockWait);
Result<UploadReport> upload_pack_files(Db& db, const std::filesystem::path& data_dir, const Secret32& identity,
                                       std::chrono::milliseconds check_wait = kPackLockWait);

}  // namespace tw
