// Transfer workers: the worker pools, the rate limiter shared by one run, the worker and rate
// settings with their presets, and the throughput probe.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "crypto/keys.hpp"
#include "db/access.hpp"
#include "db/db.hpp"
#include "files/blob_store.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

inline constexpr uint64_t kMaxWorkers = 16;
inline constexpr uint64_t kDefaultWorkers = 4;
inline constexpr uint64_t kDefaultRateKbps = 250;
inline constexpr uint64_t kMaxRateKbps = 100000;
inline constexpr std::chrono::seconds kMaxThrottleSleep{120};

class RateLimiter {
 public:
  explicit RateLimiter(uint64_t kbps);
  // The run counted from `start` instead of the construction.
  RateLimiter(uint64_t kbps, std::chrono::steady_clock::time_point start);
  // Counts n bytes and sleeps until the run is back under the rate (at most 120 s per call).
  void throttle(uint64_t n);
  // The wait that counting n more bytes would ask for, without sleeping (seconds, >= 0).
  double due_wait(uint64_t n, std::chrono::steady_clock::time_point now);
  double rate() const { return rate_; }

 private:
  std::mutex mu_;
  uint64_t total_ = 0;
  double rate_ = 0;  // bytes per second; 0 = no limit
  const std::chrono::steady_clock::time_point start_;
};

// Runs `body` on every job with max(1, min(workers, jobs)) threads taking jobs from one queue.
// Outcomes come per thread in the order the threads were started.
template <class Job, class Outcome>
std::vector<Outcome> run_worker_pool(uint64_t workers, std::vector<Job> jobs,
                                     const std::function<Outcome(Job&)>& body) {
  std::mutex mu;
  std::deque<Job> queue(std::make_move_iterator(jobs.begin()), std::make_move_iterator(jobs.end()));
  jobs.clear();
  const std::size_t threads = static_cast<std::size_t>(std::max<uint64_t>(1, std::min<uint64_t>(workers, queue.size())));
  std::vector<std::vector<Outcome>> lists(threads);
  {
    std::vector<std::jthread> pool;
    pool.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        for (;;) {
          std::optional<Job> job;
          {
            std::lock_guard lock(mu);
            if (queue.empty()) return;
            job.emplace(std::move(queue.front()));
            queue.pop_front();
          }
          lists[t].push_back(body(*job));
        }
      });
  }
  std::vector<Outcome> out;
  for (auto& l : lists)
    for (auto& o : l) out.push_back(std::move(o));
  return out;
}

struct UploadJob {
  UploadJob(std::string id, std::string data, std::filesystem::path from = {})
      : chunk_id(std::move(id)), bytes(std::move(data)), source(std::move(from)) {}
  std::string chunk_id;
  std::string bytes;
  // When set, the worker reads the bytes from this file of the chunk cache just before sending
  // them (read_chunk_file, at most `max_source_bytes`), so a run holds only the chunks in flight.
  std::filesystem::path source;
  std::size_t max_source_bytes = kMaxSealedChunk;
};

struct UploadOutcome {
  std::string chunk_id;
  uint64_t bytes = 0;
  Status result;
  bool read_failed = false;  // the source file could not be read; nothing was sent
};

// Reads a file of at most `max_bytes` in one buffer of its size; the errors read_file gives.
Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes);
// The same into `buffer`, which stays max_bytes + 1 long to be reused without a new allocation;
// the bytes read, a view into it.
Result<std::string_view> read_whole_file_into(const std::filesystem::path& path, std::size_t max_bytes,
                                              std::string& buffer);

std::vector<UploadOutcome> run_upload_workers(uint64_t workers, std::vector<UploadJob> jobs, const BlobStore& store,
                                              RateLimiter& limiter);

uint64_t read_worker_count(Db& db, const char* key);
Result<std::pair<uint64_t, uint64_t>> set_worker_counts(Db& db, std::optional<uint64_t> upload,
                                                        std::optional<uint64_t> download);
uint64_t read_rate_limit(Db& db);
Result<uint64_t> set_rate_limit(Db& db, uint64_t kbps);
std::optional<std::pair<uint64_t, uint64_t>> parse_workers_preset(std::string_view name);

struct WorkersProbeReport {
  std::string store;
  uint64_t probe_bytes = 0;
  double upload_kbps = 0;
  double download_kbps = 0;
  uint64_t recommended_upload = 1;
  uint64_t recommended_download = 1;
  std::optional<std::pair<uint64_t, uint64_t>> applied;
  std::vector<std::string> errors;
};
OJson workers_probe_report_to_json(const WorkersProbeReport& r);
Json to_value(const WorkersProbeReport& r);

// Workers for a measured speed in KiB/s: one per MiB/s, 1..16.
uint64_t recommend_workers(double kib_per_sec);

// Puts and gets one probe object; the database is taken before and after, never across them.
Result<WorkersProbeReport> probe_store_throughput(DbAccess& db, const Secret32* identity_secret, uint64_t probe_kib,
                                                 bool apply);
Result<WorkersProbeReport> probe_store_throughput(Db& db, const Secret32* identity_secret, uint64_t probe_kib,
                                                 bool apply);

}  // namespace tw
