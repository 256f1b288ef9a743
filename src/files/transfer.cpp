/*
 * Moves chunks to a blob store with a pool of workers under a shared rate limit, and keeps the
 * worker counts and the rate in meta rows. Stored settings are clamped both when written and when
 * read, so a row changed by other means still yields a usable value. The throughput probe times
 * one upload and one download, turns the speeds into worker counts and can save them through the
 * same setters. Files are read with a hard cap on their length.
 */
#include "files/transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "crypto/digest.hpp"
#include "db/meta.hpp"
#include "files/blob_config.hpp"
#include "files/chunks.hpp"
#include "records/convert.hpp"
#include "util/fs.hpp"
#include "util/num.hpp"
#include "util/text.hpp"

namespace tw {
namespace {

// Decimal digits with an optional "+", surrounding white space ignored; none otherwise.
std::optional<uint64_t> stored_count(Db& db, const char* key) {
  auto text = meta_get(db, key);
  if (!text) return std::nullopt;
  auto n = parse_u64(trim_ws(*text));
  if (!n) return std::nullopt;
  return *n;
}

}  // namespace

RateLimiter::RateLimiter(uint64_t kbps) : RateLimiter(kbps, std::chrono::steady_clock::now()) {}

RateLimiter::RateLimiter(uint64_t kbps, std::chrono::steady_clock::time_point start) : start_(start) {
  // kbps × 1000 as a 32-bit signed product, times 0.125: kbps × 125 bytes per second.
  const int64_t bits = static_cast<int64_t>(std::min<uint64_t>(kbps, kMaxRateKbps)) * 1000;
  rate_ = static_cast<double>(static_cast<int32_t>(bits)) * 0.125;
}

// Compares the time all bytes so far should have taken with the time since the start. At 8 kbps
// the rate is 1000 bytes per second, so 3000 bytes after 1 second call for a 2-second wait, unless
// the sleep cap is lower. The limit is an average from the start: idle time counts as credit for
// later bytes. A rate of 0 means no limit.
double RateLimiter::due_wait(uint64_t n, std::chrono::steady_clock::time_point now) {
  if (n == 0 || !(rate_ > 0)) return 0;
  double due = 0;
  {
    // Workers share one limiter, so the total is added to and read under the lock; the sleep in
    // `throttle` happens outside it and does not hold up the others.
    std::lock_guard lock(mu_);
    total_ += n;
    due = static_cast<double>(total_) / rate_;
  }
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  if (due <= elapsed) return 0;
  return std::min(due - elapsed, static_cast<double>(kMaxThrottleSleep.count()));
}

void RateLimiter::throttle(uint64_t n) {
  const double wait = due_wait(n, std::chrono::steady_clock::now());
  if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
}

namespace {

// Reads a whole file of at most `max_bytes` into `out` from its start; the length read. With
// `reuse` the buffer keeps max_bytes + 1 bytes from one call to the next (no allocation or
// zero-fill per file); without, it is sized from its length, one byte over to see a file that grew,
// and one that grows further still goes through the loop's cap.
Result<std::size_t> read_capped(const std::filesystem::path& path, std::size_t max_bytes, std::string& out,
                                bool reuse) {
  auto opened = open_data_file(path, max_bytes, false);  // never through a planted link
  if (!opened) return errf("{}: {}", path.string(), opened.error());
  const int fd = opened->fd;
  std::size_t limit = max_bytes + 1;
  if (reuse) {
    if (out.size() < limit) out.resize(limit);
  } else {
    std::size_t want = opened->size > 0 ? opened->size : 65536;
    // The extra byte lets the final read return 0 instead of filling the buffer. A 10-byte file
    // under a cap of 100 gets 11 bytes; if it has grown to 11, the loop goes on with 22.
    limit = std::min(want, max_bytes) + 1;
    out.resize(limit);
  }
  std::size_t off = 0;
  for (;;) {
    if (off == limit) {
      // Being full past the cap proves the file too long, and the check after the loop reports it.
      // With `reuse` the limit starts at max_bytes + 1, so a full buffer always ends here and is
      // never resized.
      if (off > max_bytes) break;
      limit = std::min(limit * 2, max_bytes + 1);
      out.resize(limit);
    }
    ssize_t n = ::read(fd, out.data() + off, limit - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before `close`, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return errf("{}: {}", path.string(), errno_text(e));
    }
    if (n == 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (off > max_bytes) return errf("{}: файл больше {} байт", path.string(), max_bytes);
  return off;
}

}  // namespace

Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes) {
  std::string out;
  TW_TRY(std::size_t n, read_capped(path, max_bytes, out, false));
  out.resize(n);
  return out;
}

// The view points into `buffer` and holds only until the next call or change to it. The buffer
// itself is usually longer than the file, so use the view's length.
Result<std::string_view> read_whole_file_into(const std::filesystem::path& path, std::size_t max_bytes,
                                              std::string& buffer) {
  TW_TRY(std::size_t n, read_capped(path, max_bytes, buffer, true));
  return std::string_view(buffer.data(), n);
}

std::vector<UploadOutcome> run_upload_workers(uint64_t workers, std::vector<UploadJob> jobs, const BlobStore& store,
                                              RateLimiter& limiter) {
  // Runs on several pool threads at once. A job brings either its bytes or a source file to read
  // them from, and a failure is put in its outcome instead of stopping the other jobs.
  std::function<UploadOutcome(UploadJob&)> body = [&](UploadJob& job) {
    // One chunk buffer per pool thread, reused for every chunk it reads and freed with it.
    thread_local std::string buffer;
    UploadOutcome o;
    o.chunk_id = job.chunk_id;
    std::string_view bytes = job.bytes;
    if (!job.source.empty()) {
      auto read = read_chunk_file(job.source, job.chunk_id, job.max_source_bytes, buffer, kChunkAbsentForUpload);
      if (!read) {
        o.result = Error{std::move(read).error()};
        // Tells a chunk that could not be read locally from one the store refused.
        o.read_failed = true;
        return o;
      }
      bytes = buffer;
    }
    o.bytes = bytes.size();
    // An exception from the store becomes this job's error, so it does not escape into the pool
    // thread.
    try {
      o.result = store.put(job.chunk_id, bytes);
    } catch (const std::exception& e) {
      o.result = err(e.what());
    }
    // The wait comes after the upload and only for bytes that were stored; failed uploads do not
    // use up the rate.
    if (o.result) limiter.throttle(o.bytes);
    // Frees the chunk as soon as it is sent, so finished jobs do not hold their data until the
    // whole run ends. `bytes` may point into it and must not be used below.
    std::string().swap(job.bytes);
    return o;
  };
  return run_worker_pool<UploadJob, UploadOutcome>(workers, std::move(jobs), body);
}

uint64_t read_worker_count(Db& db, const char* key) {
  auto n = stored_count(db, key);
  if (!n) return kDefaultWorkers;
  // A stored 0 becomes 1, so there is at least one worker; the default is for a missing or
  // unparsable row.
  return std::clamp<uint64_t>(*n, 1, kMaxWorkers);
}

Result<std::pair<uint64_t, uint64_t>> set_worker_counts(Db& db, std::optional<uint64_t> upload,
                                                        std::optional<uint64_t> download) {
  auto store = [&](const char* key, uint64_t v) {
    return meta_set(db, key, std::to_string(std::clamp<uint64_t>(v, 1, kMaxWorkers)));
  };
  if (upload) TW_CHECK(store("upload_workers", *upload));
  if (download) TW_CHECK(store("download_workers", *download));
  // Read back from the rows, so the pair is complete even when only one count was given.
  return std::pair<uint64_t, uint64_t>(read_worker_count(db, "upload_workers"),
                                       read_worker_count(db, "download_workers"));
}

uint64_t read_rate_limit(Db& db) {
  auto n = stored_count(db, "rate_limit_kbps");
  if (!n) return kDefaultRateKbps;
  return std::min(*n, kMaxRateKbps);
}

Result<uint64_t> set_rate_limit(Db& db, uint64_t kbps) {
  const uint64_t v = std::min(kbps, kMaxRateKbps);
  TW_CHECK(meta_set(db, "rate_limit_kbps", std::to_string(v)));
  return v;
}

std::optional<std::pair<uint64_t, uint64_t>> parse_workers_preset(std::string_view name) {
  const std::string n = unicode_lower(trim_ws(name));
  using P = std::pair<uint64_t, uint64_t>;
  if (n == "economy" || n == "low" || n == "экономно" || n == "экономный") return P(1, 2);
  if (n == "normal" || n == "default" || n == "обычно" || n == "обычный") return P(3, 6);
  if (n == "fast" || n == "high" || n == "быстро" || n == "быстрый") return P(6, 12);
  return std::nullopt;
}

OJson workers_probe_report_to_json(const WorkersProbeReport& r) {
  OJson o = OJson::object();
  o["store"] = r.store;
  o["probeBytes"] = r.probe_bytes;
  // JSON has no NaN or infinity, so a speed that is not finite is written as null.
  o["uploadKbps"] = std::isfinite(r.upload_kbps) ? OJson(r.upload_kbps) : OJson(nullptr);
  o["downloadKbps"] = std::isfinite(r.download_kbps) ? OJson(r.download_kbps) : OJson(nullptr);
  o["recommendedUpload"] = r.recommended_upload;
  o["recommendedDownload"] = r.recommended_download;
  if (r.applied) o["applied"] = OJson::array({r.applied->first, r.applied->second});
  o["errors"] = r.errors;
  return o;
}

Json to_value(const WorkersProbeReport& r) { return records::value(workers_probe_report_to_json(r)); }

// One worker for each 1024 KiB/s, rounded: 1500 gives 1.46 and so 1, 2600 gives 2.54 and so 3. The
// bounds are checked before the cast because converting an out-of-range double to an integer is
// undefined.
uint64_t recommend_workers(double kib_per_sec) {
  if (!std::isfinite(kib_per_sec) || !(kib_per_sec > 0)) return 1;
  const double n = std::round(kib_per_sec / 1024.0);
  if (n < 1) return 1;
  if (n > static_cast<double>(kMaxWorkers)) return kMaxWorkers;
  return static_cast<uint64_t>(n);
}

Result<WorkersProbeReport> probe_store_throughput(Db& db, const Secret32* identity_secret, uint64_t probe_kib,
                                                 bool apply) {
  DirectDb direct(db);
  return probe_store_throughput(direct, identity_secret, probe_kib, apply);
}

Result<WorkersProbeReport> probe_store_throughput(DbAccess& db, const Secret32* identity_secret, uint64_t probe_kib,
                                                 bool apply) {
  BlobConfig config;
  Secrets secrets;
  // The settings are copied out in one database call and the results saved in another, so the slow
  // transfers run between the two and not inside either.
  TW_CHECK(db.with([&](Db& d) -> Status {
    if (identity_secret) {
      TW_TRY(auto loaded, load_blob_config(d, *identity_secret));
      if (!loaded) return err("хранилище не настроено (blob-set)");
      config = std::move(loaded->first);
      secrets = std::move(loaded->second);
    } else {
      auto stored = read_blob_config(d);
      if (!stored) return err("хранилище не настроено (blob-set)");
      // Without the identity secret the sealed fields cannot be opened, so a config that has them
      // is refused before any request is made.
      if (!stored->secret_enc.empty())
        return err("в конфиге хранилища есть зашифрованные секреты (ключ/токен): нужен --password");
      config = std::move(*stored);
    }
    return ok_status();
  }));
  WorkersProbeReport r;
  // Clamped before multiplying, so a huge argument cannot overflow; the probe is 16 KiB to 4 MiB.
  r.probe_bytes = std::clamp<uint64_t>(probe_kib, 16, 4096) * 1024;
  StoreLimits limits;
  // Raises the store's object limit to the probe's size where needed, or the probe could be
  // refused for its length.
  limits.max_object_bytes = std::max<std::size_t>(limits.max_object_bytes, r.probe_bytes);
  TW_TRY(auto store, open_blob_store(config, secrets, limits));
  r.store = store->describe();

  std::string buf(r.probe_bytes, '\0');
  random_bytes(buf.data(), buf.size());
  // The id is the hash of fresh random bytes, so the upload does not meet an object already there,
  // and the download can be checked against it.
  const std::string id = sha256_hex(buf);
  using Clock = std::chrono::steady_clock;
  auto kib_per_sec = [&](Clock::duration d) {
    const double secs = std::chrono::duration<double>(d).count();
    // 1024 KiB in half a second is 2048 KiB/s. A zero duration gives 0 instead of a division by
    // zero, and `recommend_workers` turns that into 1.
    return secs > 0 ? static_cast<double>(r.probe_bytes) / 1024.0 / secs : 0.0;
  };

  bool all_ok = true;
  auto t0 = Clock::now();
  auto put = store->put(id, buf);
  auto t1 = Clock::now();
  if (put) {
    r.upload_kbps = kib_per_sec(t1 - t0);
  } else {
    all_ok = false;
    r.errors.push_back(fmt::format("проба записи: {}", put.error()));
  }
  t0 = Clock::now();
  // Tried even after a failed upload, so the report can carry the errors of both directions.
  auto got = store->get(id);
  t1 = Clock::now();
  if (got) {
    r.download_kbps = kib_per_sec(t1 - t0);
    if (sha256_hex(*got) != id) {
      all_ok = false;
      r.errors.push_back("проба чтения: sha256 не совпал");
    }
  } else {
    all_ok = false;
    r.errors.push_back(fmt::format("проба чтения: {}", got.error()));
  }
  r.recommended_upload = recommend_workers(r.upload_kbps);
  r.recommended_download = recommend_workers(r.download_kbps);
  TW_CHECK(db.with([&](Db& d) -> Status {
    // Counts are saved only when both transfers succeeded and the hash matched. The report row is
    // written either way, after `applied` is set so that it is included, and a failure to write
    // that row does not fail the probe.
    if (apply && all_ok) {
      TW_TRY(auto stored, set_worker_counts(d, r.recommended_upload, r.recommended_download));
      r.applied = stored;
    }
    (void)meta_set(d, "workers_auto_report", dump_compact(workers_probe_report_to_json(r)));
    return ok_status();
  }));
  return r;
}

}  // namespace tw
