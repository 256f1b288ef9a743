// Garbage collection of the chunk cache ("pack-files") and of the pins this node put on its
// IPFS node; both decide what is referenced from meta "pack_chunks".
#pragma once
#include <cstdint>
#include <filesystem>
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

inline constexpr uint64_t kChunkGcMinAge = 600;
inline constexpr int64_t kChunkGcInterval = 86400;

struct ChunkGcReport {
  uint64_t scanned = 0;
  uint64_t kept = 0;
  uint64_t removed = 0;
  uint64_t bytes_freed = 0;
  uint64_t skipped_young = 0;
  uint64_t missing = 0;
  std::vector<std::string> errors;
  bool dry_run = false;
  std::optional<std::string> skipped_reason;
};
OJson chunk_gc_report_to_json(const ChunkGcReport& r);
Json to_value(const ChunkGcReport& r);
// Strict reader of the stored form: every member but `skippedReason` (text, null or absent)
// required with its kind, no member twice; other members ignored.
Result<ChunkGcReport> chunk_gc_report_from_text(std::string_view text);

struct IpfsGcReport {
  std::string api;
  uint64_t recorded = 0;
  uint64_t referenced = 0;
  uint64_t kept = 0;
  uint64_t unpinned = 0;
  bool repo_gc = false;
  std::vector<std::string> errors;
  bool dry_run = false;
  std::optional<std::string> skipped_reason;
};
OJson ipfs_gc_report_to_json(const IpfsGcReport& r);
Json to_value(const IpfsGcReport& r);

// Deletes the unreferenced files of "pack-files" at least `min_age_secs` old; never fails. Runs
// under the pack's exclusive lock, waiting up to `wait` for it; a pack still busy then is the
// skip reason.
ChunkGcReport collect_chunk_garbage(Db& db, const std::filesystem::path& data_dir, bool dry_run,
                                    uint64_t min_age_secs, std::chrono::milliseconds wait = kPackLockWait);
// Why the automatic collection did not run when its last run is more recent.
inline constexpr const char* kChunkGcNotDueText = "автосборка уже запускалась менее 24 часов назад";

// The collection at most once per 86400 s (meta "chunks_gc_at"), its report kept in meta
// "chunks_gc_report". None when it did not run: the last run is more recent, or the pack stayed
// busy for `wait` (by default not waited for: the desktop runs it on its serial thread); then
// nothing is stored, the next call tries again, and `why_not` (when given) gets the reason.
std::optional<ChunkGcReport> auto_chunks_gc(Db& db, const std::filesystem::path& data_dir,
                                            std::chrono::milliseconds wait = {}, std::string* why_not = nullptr);

// Unpins the recorded pins that the pack no longer references, then optionally asks the node
// to collect its repository. The database is taken for each step, never across a request to
// the node.
Result<IpfsGcReport> ipfs_pin_gc(DbAccess& db, const Secret32* identity_secret, bool dry_run, bool repo_gc,
                                 const std::optional<std::string>& token);
Result<IpfsGcReport> ipfs_pin_gc(Db& db, const Secret32* identity_secret, bool dry_run, bool repo_gc,
                                 const std::optional<std::string>& token);

}  // namespace tw
