/*
 * Sends the pack's cached chunks to the configured blob store and keeps time-limited presigned
 * links to them in the file index and a JSON sidecar. upload_pack_files first checks the chunks
 * under the pack's shared lock, then sends them with no lock held, then takes the lock again,
 * rereads the index and merges the results into it. The file rows in the database change state
 * last, after the index is saved. refresh_s3_presigned is a separate path that only renews the
 * links: it takes the chunk ids from the database row instead of the index and uploads nothing.
 */
#include "files/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <set>

#include "db/meta.hpp"
#include "crypto/aead.hpp"
#include "files/blob_config.hpp"
#include "files/blob_store.hpp"
#include "files/chunks.hpp"
#include "files/file_index.hpp"
#include "files/ipfs_store.hpp"
#include "files/transfer.hpp"
#include "pack/lock.hpp"
#include "records/convert.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw {

OJson presigned_sidecar_to_json(const PresignedSidecar& s) {
  OJson o = OJson::object();
  o["v"] = s.v;
  o["updatedAt"] = s.updated_at;
  o["expiresAt"] = s.expires_at;
  OJson urls = OJson::object();
  for (const auto& [id, url] : s.urls) urls[id] = url;
  o["urls"] = std::move(urls);
  return o;
}

// The size cap applies before anything is parsed. One link that is not a string rejects the whole
// sidecar, while an empty `urls` object is accepted.
Result<PresignedSidecar> presigned_sidecar_from_text(std::string_view text) {
  TW_TRY(Json doc, parse_json(text, ParseLimits{.max_bytes = kPresignedMaxBytes}));
  TW_TRY(const Json* obj, as_object(doc, "struct PresignedSidecar"));
  Fields f{*obj};
  PresignedSidecar s;
  TW_TRY(s.v, f.str("v"));
  TW_TRY(s.updated_at, f.i64("updatedAt"));
  TW_TRY(s.expires_at, f.i64("expiresAt"));
  TW_TRY(Json urls, f.any("urls"));
  TW_TRY(const Json* map, as_object(urls, "a map"));
  for (const auto& [id, url] : map->items()) {
    if (!url.is_string()) return errf("invalid type: {}, expected a string", describe_json_kind(url));
    s.urls[id] = url.get<std::string>();
  }
  return s;
}

Status write_presigned_sidecar(const std::filesystem::path& data_dir, const PresignedSidecar& s) {
  // A presigned link works for whoever holds it until it expires, hence the owner-only mode.
  const std::filesystem::path path = data_dir / kPresignedSidecarName;
  // Owner-only from creation; the final chmod also narrows a file that was wider before.
  TW_CHECK(write_file_atomic(path, dump_pretty(presigned_sidecar_to_json(s)), 0600));
  (void)::chmod(path.c_str(), 0600);
  return ok_status();
}

std::optional<PresignedSidecar> read_presigned_sidecar(const std::filesystem::path& data_dir,
                                                       const std::optional<std::filesystem::path>& pack_file) {
  // Tried in order, and a candidate that is unreadable or does not parse falls through to the
  // next, so a damaged sidecar beside the pack does not hide the one in the data directory. The
  // expiry is not judged here; the caller gets `expires_at` as stored.
  std::vector<std::filesystem::path> candidates;
  if (pack_file) candidates.push_back(pack_file->parent_path() / kPresignedSidecarName);
  candidates.push_back(data_dir / kPresignedSidecarName);
  for (const auto& p : candidates) {
    auto text = read_data_file(p, kPresignedMaxBytes);
    if (!text) continue;
    if (auto s = presigned_sidecar_from_text(*text)) return std::move(*s);
  }
  return std::nullopt;
}

Json to_value(const PresignRefreshReport& r) {
  return records::Object()
      .add("chunks", r.chunks)
      .add("urls", r.urls)
      .add("secs", r.secs)
      .add("expiresAt", r.expires_at)
      .add("sidecar", r.sidecar)
      .add("credsSource", r.creds_source)
      .add("errors", r.errors);
}

// Keys passed by the caller win over the stored ones, so with them the links can be renewed
// without the identity secret. Without them the identity secret is needed to load the stored
// configuration with its secrets.
Result<PresignRefreshReport> refresh_s3_presigned(Db& db, const std::filesystem::path& data_dir,
                                                  const Secret32* identity_secret,
                                                  const std::optional<S3KeyPair>& keys, uint64_t secs) {
  auto stored = read_blob_config(db);
  if (!stored) return err("хранилище не настроено (blob-set)");
  if (stored->kind != "s3") return errf("хранилище не S3 (сейчас {})", stored->kind);
  PresignRefreshReport r;
  BlobConfig config;
  Secrets secrets;
  if (keys) {
    config = std::move(*stored);
    // Links are signed, no request is sent: a URL whose password stays sealed goes without it.
    for (std::string* url : {&config.endpoint, &config.proxy})
      if (url_userinfo_is_hidden(*url)) *url = url_without_userinfo(*url);
    config.access_key = keys->access_key;
    secrets.secret_key = keys->secret_key;
    r.creds_source = keys->source;
  } else if (identity_secret) {
    TW_TRY(auto loaded, load_blob_config(db, *identity_secret));
    if (!loaded) return err("конфиг хранилища не читается");
    config = std::move(loaded->first);
    secrets = std::move(loaded->second);
    r.creds_source = "config";
  } else {
    return err(
        "нужны ключи S3: --creds-file/--access-key+--secret-key или TARNWICK_S3_ACCESS_KEY/TARNWICK_S3_SECRET_KEY "
        "(иначе --password)");
  }
  TW_TRY(auto store, open_blob_store(config, secrets));

  // Without a chunks row the list stays empty, and a sidecar with no links is still written.
  std::vector<std::string> ids;
  if (auto row = read_pack_chunks_row(db)) ids = std::move(row->chunks);
  r.chunks = ids.size();
  // The lifetime is forced into 1..604800 seconds (seven days, the longest S3 accepts): 0 becomes
  // 1 and 1000000 becomes 604800. The report carries the value really used.
  r.secs = std::clamp<uint64_t>(secs, 1, kMaxPresignSecs);
  PresignedSidecar sidecar;
  for (const auto& id : ids) {
    // Three outcomes: an error from the store, a store that cannot presign (an empty optional), or
    // a link. The first two are collected per chunk and the loop goes on, so three ids with one
    // failure give chunks 3, urls 2 and one entry in `errors`.
    auto link = store->presign(id, r.secs);
    if (!link) r.errors.push_back(fmt::format("{}: {}", id, link.error()));
    else if (!*link) r.errors.push_back(fmt::format("{}: хранилище не умеет presign", id));
    else sidecar.urls[id] = std::move(**link);
  }
  sidecar.updated_at = unix_now();
  sidecar.expires_at = sat_add(sidecar.updated_at, static_cast<int64_t>(r.secs));
  TW_CHECK(write_presigned_sidecar(data_dir, sidecar));
  r.urls = sidecar.urls.size();
  r.expires_at = sidecar.expires_at;
  r.sidecar = (data_dir / kPresignedSidecarName).string();
  return r;
}

OJson upload_report_to_json(const UploadReport& r) {
  OJson o = OJson::object();
  o["files"] = r.files;
  o["chunks"] = r.chunks;
  o["uploaded"] = r.uploaded;
  o["skipped"] = r.skipped;
  o["bytes"] = r.bytes;
  o["store"] = r.store;
  o["workers"] = r.workers;
  return o;
}

Json to_value(const UploadReport& r) { return records::value(upload_report_to_json(r)); }

Result<UploadReport> upload_pack_files(Db& db, const std::filesystem::path& data_dir, const Secret32& identity,
                                       std::chrono::milliseconds check_wait) {
  // Wraps the plain connection so that both overloads run the same code.
  DirectDb direct(db);
  return upload_pack_files(direct, data_dir, identity, check_wait);
}

Result<UploadReport> upload_pack_files(DbAccess& db, const std::filesystem::path& data_dir, const Secret32& identity,
                                       std::chrono::milliseconds check_wait) {
  // Filled inside the database step below and used after it, because the database must not stay
  // taken during the network work.
  std::optional<std::pair<BlobConfig, Secrets>> loaded;
  UploadReport r;
  uint64_t rate_kbps = 0;
  TW_CHECK(db.with([&](Db& d) -> Status {
    TW_TRY(loaded, load_blob_config(d, identity));
    r.workers = read_worker_count(d, "upload_workers");
    rate_kbps = read_rate_limit(d);
    return ok_status();
  }));
  if (!loaded) return err("хранилище не настроено: blob-set --kind local|s3|http …");
  const BlobConfig& config = loaded->first;
  {
    // An early look that fails on an empty pack before the store is contacted. The block ends the
    // shared lock, so nobody waits for it while the store is opened and checked.
    TW_TRY(FileLock lock, lock_pack(data_dir, LockMode::shared, check_wait));
    TW_TRY(FileIndex index, load_file_index(data_dir, identity));
    if (index.files.empty()) return err("в пакете нет файлов: добавьте file-add");
  }
  TW_TRY(auto store, open_blob_store(config, loaded->second));
  TW_CHECK(store->ensure());

  const std::filesystem::path cache = chunk_cache_dir(data_dir);
  // One limiter is shared by the workers, so the configured rate bounds the whole run and not each
  // thread.
  RateLimiter limiter(rate_kbps);
  r.store = store->describe();

  // Every chunk is checked before the first is sent, against one state of the pack (read again
  // after the store's check, which may wait on the network); the workers read each one as they
  // send it.
  std::vector<UploadJob> jobs;
  {
    TW_TRY(FileLock lock, lock_pack(data_dir, LockMode::shared, check_wait));
    TW_TRY(FileIndex index, load_file_index(data_dir, identity));
    if (index.files.empty()) return err("в пакете нет файлов: добавьте file-add");
    r.files = index.files.size();
    for (const auto& file : index.files)
      for (const auto& id : file.chunks) {
        // Only 64 lowercase hex ids become paths inside the data directory.
        const std::size_t bound = std::min(kMaxSealedChunk, max_sealed_chunk_bytes(file.chunk_size));
        // A missing or oversized chunk ends the run here, before anything has been sent. The same
        // `bound` goes into the job, because the file is read only later, when the lock is gone
        // and it may have changed.
        TW_CHECK(chunk_file_size(cache / id, id, bound, kChunkAbsentForUpload));
        // The bytes stay empty and only the path is set, so queueing a large pack does not load it
        // into memory. An id listed by two files gives two jobs and counts twice in the report.
        UploadJob job{id, std::string(), cache / id};
        job.max_source_bytes = bound;
        jobs.push_back(std::move(job));
      }
  }
  // Must be read before `jobs` is moved into the workers below.
  r.chunks = jobs.size();

  // The network work holds no lock, neither the pack's nor the database: another program may
  // change the pack meanwhile.
  auto outcomes = run_upload_workers(r.workers, std::move(jobs), *store, limiter);

  // The results go into the index as it is now, only for the chunks it still lists; a chunk
  // that a rotation or removal deleted meanwhile is no failure of the upload.
  TW_TRY(FileLock lock, lock_pack(data_dir));
  // The index from before the sending may be stale by now; saving that copy would undo changes
  // made meanwhile. The exclusive lock taken above is held to the end of the function, which
  // covers this read and the save.
  TW_TRY(FileIndex index, load_file_index(data_dir, identity));
  std::set<std::string> listed;
  for (const auto& file : index.files) listed.insert(file.chunks.begin(), file.chunks.end());
  std::set<std::string> sent;
  std::optional<std::string> first_failure;
  for (const auto& o : outcomes) {
    if (o.result) {
      // A pin is recorded even for a chunk no longer listed, so the pin collector takes it.
      if (config.kind == "ipfs") (void)db.with([&](Db& d) { return record_ipfs_pins(d, o.chunk_id); });
      ++r.uploaded;
      r.bytes += o.bytes;
      sent.insert(o.chunk_id);
    } else if (listed.count(o.chunk_id)) {
      // A read failure is returned as it is, since nothing was sent for that chunk and the store
      // is not to blame.
      if (o.read_failed) return Error{o.result.error()};
      // Store failures wait until the loop ends, so the outcomes after them are still counted and
      // their pins recorded. "First" means first in the outcome list, which is grouped by worker
      // thread, not first in time.
      if (!first_failure) first_failure = fmt::format("{}: {}", o.chunk_id, o.result.error());
    }
  }
  // Returning here leaves the index and the file states untouched. The next run queues each listed
  // chunk again, including those that did arrive.
  if (first_failure) return errf("загрузка в хранилище не удалась ({})", *first_failure);

  index.store = public_store_descriptor(store_descriptor_of(config));
  // Links from an earlier run may belong to another store or be expired, so they go even when no
  // new ones are made.
  index.presigned.clear();
  if (config.kind == "s3" && config.presign) {
    for (const auto& file : index.files)
      for (const auto& id : file.chunks) {
        // A chunk that gets no link is just left out of the map; the upload itself still counts as
        // done.
        auto link = store->presign(id, config.presign_secs);
        if (link && *link) index.presigned[id] = std::move(**link);
      }
    r.store = fmt::format("{} · presigned-ссылок: {}", r.store, index.presigned.size());
    PresignedSidecar sidecar;
    sidecar.updated_at = unix_now();
    // Uses the clamped lifetime, so a configured 0 is recorded as one second and not as already
    // expired.
    sidecar.expires_at =
        sat_add(sidecar.updated_at, static_cast<int64_t>(std::clamp<uint64_t>(config.presign_secs, 1, kMaxPresignSecs)));
    sidecar.urls = index.presigned;
    (void)write_presigned_sidecar(data_dir, sidecar);
  }
  TW_CHECK(db.with([&](Db& d) { return save_file_index(d, data_dir, identity, index); }));
  // Uploaded: the files whose every chunk this run put into the store.
  std::vector<std::string> done;
  // A file added during the sending has chunks missing from `sent` and keeps its state. A file
  // with no chunks passes trivially, as all_of is true for an empty range.
  for (const auto& file : index.files)
    if (std::all_of(file.chunks.begin(), file.chunks.end(), [&](const std::string& id) { return sent.count(id) > 0; }))
      done.push_back(file.id);
  TW_CHECK(db.with([&](Db& d) { return mark_files_uploaded(d, done); }));
  return r;
}

Status mark_files_uploaded(Db& db) {
  return db.exec("UPDATE pack_files SET state = 'uploaded' WHERE demo = 0");
}

Status mark_files_uploaded(Db& db, const std::vector<std::string>& file_ids) {
  // Prepared once and reset before each new binding, as SQLite requires. An id without a matching
  // row, or one of a demo row, changes nothing and is no error.
  TW_TRY(Stmt st, db.prepare("UPDATE pack_files SET state = 'uploaded' WHERE demo = 0 AND id = ?1"));
  for (const auto& id : file_ids) {
    st.reset();
    st.bind_all(id);
    TW_CHECK(st.run());
  }
  return ok_status();
}

}  // namespace tw
