// Fetch of granted files: an employer downloads the chunks a candidate granted (cache, then a
// presigned link with resumption from ".part", then the store), checks and decrypts them and
// writes each file under a safe name. Everything in the granted index is outside input.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/keys.hpp"
#include "db/access.hpp"
#include "db/db.hpp"
#include "files/blob_config.hpp"
#include "files/blob_store.hpp"
#include "files/file_index.hpp"
#include "files/transfer.hpp"
#include "files/upload.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

struct FetchedFile {
  std::string id;
  std::string name;
  std::string path;
  uint64_t bytes = 0;
  uint64_t chunks = 0;
  bool partial = false;
  uint64_t range_start = 0;
  uint64_t range_end = 0;
};
OJson fetched_file_to_json(const FetchedFile& f);
Json to_value(const FetchedFile& f);

// One chunk to download: positions in the index and the chunk id.
struct DownloadJob {
  std::size_t file_pos = 0;
  std::size_t chunk_pos = 0;
  std::string chunk_id;
};

struct DownloadOutcome {
  std::size_t file_pos = 0;
  std::size_t chunk_pos = 0;
  Result<std::string> result = std::string();
  uint64_t bytes = 0;  // size of the chunk fetched
};

// What every download job shares.
struct DownloadContext {
  std::filesystem::path cache_dir;
  const FileIndex* index = nullptr;
  RateLimiter* limiter = nullptr;
  const PresignedSidecar* sidecar = nullptr;
  const BlobStore* store = nullptr;
  std::chrono::milliseconds link_timeout{120000};
};

Result<std::string> fetch_chunk(const DownloadJob& job, const DownloadContext& ctx);
// Without `keep_bytes` a fetched chunk's bytes are dropped once it is in the cache (its result
// holds an empty string), so a run holds only the chunks in flight.
std::vector<DownloadOutcome> run_download_workers(uint64_t workers, std::vector<DownloadJob> jobs,
                                                  const DownloadContext& ctx, bool keep_bytes = true);

// Checks the bytes against the chunk id and writes them into the cache.
Status verify_and_cache_chunk(const std::filesystem::path& cache_dir, const std::string& chunk_id,
                              std::string_view bytes);

// The longest file name a folder takes, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// One path component: the last component of the name, separators and control characters
// replaced by "_", "file" for nothing usable, at most kMaxFileNameBytes long.
std::string safe_file_name(std::string_view name);

// `name` followed by `suffix` in at most kMaxFileNameBytes: a long name loses the end of its
// stem (on a UTF-8 boundary) and keeps its extension.
std::string fit_file_name(std::string_view name, std::string_view suffix = {});

// The extension a numbered name keeps at its end: the last ".xxx" of 1 to 16 ASCII letters and
// digits (".tar.gz" and the like together), after a stem with more than dots and "_" (so
// ".bashrc", written as "_.bashrc", has none). Empty for none.
std::string_view file_extension(std::string_view name);

// The `n`th name for a file whose name is taken: "-n" before the extension ("CV-2.pdf",
// "archive-2.tar.gz", "_.bashrc-2"), in at most kMaxFileNameBytes (a long stem is cut on a
// UTF-8 boundary).
std::string numbered_file_name(std::string_view name, int n);

// The store of a granted index: the node's own (with its secrets) when the descriptor equals
// it in every member (URLs compared without user information), else one built from the
// descriptor's public members with no secrets, no access key, no proxy and no user
// information in its URLs. None when the index names no store.
Result<std::unique_ptr<BlobStore>> open_index_store(const std::optional<StoreDescriptor>& descriptor,
                                                    const std::optional<BlobConfig>& own,
                                                    const std::optional<Secrets>& own_secrets);

struct FetchOptions {
  std::chrono::milliseconds link_timeout{120000};
};

// The database is read in steps before the transfer (through `db`, so a desktop holds its lock
// only for those steps).
Result<std::vector<FetchedFile>> fetch_granted_files(DbAccess& db, const std::filesystem::path& data_dir,
                                                     const KeyPair& identity,
                                                     const std::optional<std::filesystem::path>& pack_file,
                                                     std::string_view grant_id, const std::filesystem::path& out_dir,
                                                     const FetchOptions& options = {});
Result<std::vector<FetchedFile>> fetch_granted_files(Db& db, const std::filesystem::path& data_dir,
                                                     const KeyPair& identity,
                                                     const std::optional<std::filesystem::path>& pack_file,
                                                     std::string_view grant_id, const std::filesystem::path& out_dir,
                                                     const FetchOptions& options = {});

}  // namespace tw
