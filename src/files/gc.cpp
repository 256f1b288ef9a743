/*
 * Deletes what the pack no longer references, in two places: files in the local chunk cache and
 * the pins recorded for the IPFS node. Both passes take their references from meta pack_chunks and
 * end with a skip reason, not an error, when that row is absent or unparsable. The cache pass
 * holds the pack lock from reading the row to the last deletion, and the automatic run wraps it in
 * a daily gate and stores its time and report in meta. The pin pass reads its database state
 * first, then talks to the node and drops the record of each pin after the node has released it.
 */
#include "files/gc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include <fmt/format.h>

#include "db/meta.hpp"
#include "files/blob_config.hpp"
#include "files/blob_store.hpp"
#include "files/chunks.hpp"
#include "files/ipfs_store.hpp"
#include "pack/lock.hpp"
#include "pack/manifest.hpp"
#include "records/convert.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace tw {
namespace {

constexpr const char* kNoReferences = "нет сведений о ссылках: откройте «Пакет» и сохраните файлы";

// Text elements of the member "chunks" when it is an array; other elements are ignored.
std::unordered_set<std::string> referenced_chunks(const Json& v) {
  // Repeated ids collapse here, so counts taken from the set are of distinct chunks.
  std::unordered_set<std::string> out;
  if (!v.is_object()) return out;
  auto it = v.find("chunks");
  if (it == v.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.insert(e.get<std::string>());
  return out;
}

// None stands for a missing row and for unparsable text alike. The value may be JSON of another
// kind than an object, so callers check before looking up members.
std::optional<Json> read_pack_chunks(Db& db) {
  auto text = meta_get(db, "pack_chunks");
  if (!text) return std::nullopt;
  auto v = parse_json(*text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Signed decimal: optional sign and digits only, not trimmed; anything else 0.
int64_t stored_time(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 0;
  std::string_view s = *text;
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    // Tests the next step before it can wrap. With v at 1844674407370955161 the digit 5 still fits
    // and gives UINT64_MAX, while 6 lowers the bound to 1844674407370955160 and the result is 0.
    if (v > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!neg && v > static_cast<uint64_t>(INT64_MAX)) return 0;
  // The negative range reaches one further than the positive one, so the magnitude of INT64_MIN is
  // accepted.
  if (neg && v > static_cast<uint64_t>(INT64_MAX) + 1) return 0;
  // Negating in unsigned arithmetic avoids the signed overflow that INT64_MIN would cause.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

OJson chunk_gc_report_to_json(const ChunkGcReport& r) {
  OJson o = OJson::object();
  o["scanned"] = r.scanned;
  o["kept"] = r.kept;
  o["removed"] = r.removed;
  o["bytesFreed"] = r.bytes_freed;
  o["skippedYoung"] = r.skipped_young;
  o["missing"] = r.missing;
  o["errors"] = r.errors;
  o["dryRun"] = r.dry_run;
  if (r.skipped_reason) o["skippedReason"] = *r.skipped_reason;
  return o;
}

Json to_value(const ChunkGcReport& r) { return records::value(chunk_gc_report_to_json(r)); }

// A new required member here would make reports already stored in meta unreadable.
Result<ChunkGcReport> chunk_gc_report_from_text(std::string_view text) {
  TW_TRY(Json v, parse_json(text));
  TW_CHECK(as_object(v, "struct ChunkGcReport"));
  Fields f{v};
  ChunkGcReport r;
  TW_TRY(r.scanned, f.u64("scanned"));
  TW_TRY(r.kept, f.u64("kept"));
  TW_TRY(r.removed, f.u64("removed"));
  TW_TRY(r.bytes_freed, f.u64("bytesFreed"));
  TW_TRY(r.skipped_young, f.u64("skippedYoung"));
  TW_TRY(r.missing, f.u64("missing"));
  TW_TRY(r.errors, f.str_list("errors"));
  TW_TRY(r.dry_run, f.boolean("dryRun"));
  TW_TRY(r.skipped_reason, f.opt_str("skippedReason"));
  return r;
}

OJson ipfs_gc_report_to_json(const IpfsGcReport& r) {
  OJson o = OJson::object();
  o["api"] = hide_url_userinfo(r.api);  // shown: an older record may hold a password
  o["recorded"] = r.recorded;
  o["referenced"] = r.referenced;
  o["kept"] = r.kept;
  o["unpinned"] = r.unpinned;
  o["repoGc"] = r.repo_gc;
  o["errors"] = r.errors;
  o["dryRun"] = r.dry_run;
  if (r.skipped_reason) o["skippedReason"] = *r.skipped_reason;
  return o;
}

Json to_value(const IpfsGcReport& r) { return records::value(ipfs_gc_report_to_json(r)); }

ChunkGcReport collect_chunk_garbage(Db& db, const std::filesystem::path& data_dir, bool dry_run,
                                    uint64_t min_age_secs, std::chrono::milliseconds wait) {
  ChunkGcReport r;
  r.dry_run = dry_run;
  // The row, the pack and the folder are read, and chunks deleted, with no change of the pack
  // between: a save is never half-way when the row is read.
  auto lock = lock_pack(data_dir, LockMode::exclusive, wait);
  if (!lock) {
    r.skipped_reason = lock.error();
    return r;
  }
  auto value = read_pack_chunks(db);
  if (!value) {
    r.skipped_reason = kNoReferences;
    return r;
  }
  // The run stops only on a proven mismatch: a row written for another pack would make this pack's
  // chunks look unreferenced.
  if (auto manifest = pack_manifest_from_file(data_dir); manifest && value->is_object()) {
    auto id = value->find("packId");
    if (id != value->end() && id->is_string() && id->get<std::string>() != manifest->id) {
      r.skipped_reason = "файл пакета изменился без сохранения — сборка пропущена";
      return r;
    }
  }
  const std::unordered_set<std::string> referenced = referenced_chunks(*value);
  std::unordered_set<std::string> present;

  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::filesystem::path dir = chunk_cache_dir(data_dir);
  if (!dry_run) remove_stale_chunk_temps(dir);
  // A cache folder that is a symbolic link is never cleaned through.
  const int open_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (open_fd < 0) {
    // A folder that can't be opened, such as one not created yet, gives a report with zero counts.
    // Only a link is named as an error, and lstat is needed to see the link itself and not its
    // target.
    struct stat ls {};
    if (::lstat(dir.c_str(), &ls) == 0 && S_ISLNK(ls.st_mode))
      r.errors.push_back("pack-files: символическая ссылка — каталог кэша пропущен");
    return r;
  }
  // On success the stream owns the descriptor and closedir closes it; on failure it must be closed
  // by hand.
  DIR* d = ::fdopendir(open_fd);
  if (!d) {
    ::close(open_fd);
    return r;
  }
  // Stat and unlink go through this descriptor, so they stay in the opened folder even if its path
  // is replaced during the scan.
  const int dfd = ::dirfd(d);
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) break;
    const std::string raw = ent->d_name;
    if (raw == "." || raw == "..") continue;
    struct stat st {};
    if (::fstatat(dfd, ent->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    // The converted name serves lookup and messages only. Deletion uses the raw d_name, as a name
    // with invalid UTF-8 would not match its file after conversion.
    const std::string name = utf8_lossy(raw);
    ++r.scanned;
    if (referenced.count(name)) {
      ++r.kept;
      present.insert(name);
      continue;
    }
    // A file stamped ahead of the clock has no usable age: it skips the age test and is removed if
    // unreferenced. This also keeps secs below from being negative.
    const bool future = st.st_mtim.tv_sec > now.tv_sec ||
                        (st.st_mtim.tv_sec == now.tv_sec && st.st_mtim.tv_nsec > now.tv_nsec);
    if (!future) {
      int64_t secs = now.tv_sec - st.st_mtim.tv_sec;
      // Rounds down to whole seconds: written at 100.9 and seen at 700.2, a file is 599 s old and
      // still young for a minimum of 600.
      if (now.tv_nsec < st.st_mtim.tv_nsec) --secs;
      if (static_cast<uint64_t>(secs) < min_age_secs) {
        ++r.skipped_young;
        continue;
      }
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // A dry run short-circuits before the unlink, so its removed and bytes_freed tell what a real
    // run would free.
    if (dry_run || ::unlinkat(dfd, ent->d_name, 0) == 0) {
      ++r.removed;
      r.bytes_freed += size;
    } else {
      r.errors.push_back(fmt::format("{}: {}", name, errno_text(errno)));
    }
  }
  ::closedir(d);
  // References with no regular file in the folder; they are only counted, not fetched.
  for (const auto& id : referenced)
    if (!present.count(id)) ++r.missing;
  return r;
}

std::optional<ChunkGcReport> auto_chunks_gc(Db& db, const std::filesystem::path& data_dir,
                                            std::chrono::milliseconds wait, std::string* why_not) {
  const int64_t now = unix_now();
  const int64_t last = stored_time(meta_get(db, "chunks_gc_at"));
  // A last time of 0 (absent or malformed) lets the run go ahead. With last at 100000, a call at
  // 186399 is refused and one at 186400 runs; a stored time in the future is refused too.
  if (last > 0 && (now < last || now - last < kChunkGcInterval)) {
    if (why_not) *why_not = kChunkGcNotDueText;
    return std::nullopt;
  }
  // Taken before the collection, which asks for the same lock itself, so that a busy pack ends
  // here with nothing stored and not as a skip reason inside a stored report.
  auto lock = lock_pack(data_dir, LockMode::exclusive, wait);
  if (!lock) {
    // Not a run: the next call tries again.
    if (why_not) *why_not = lock.error();
    return std::nullopt;
  }
  // A report with a skip reason is stored like any other and also starts the 24-hour interval.
  ChunkGcReport r = collect_chunk_garbage(db, data_dir, false, kChunkGcMinAge);
  (void)meta_set(db, "chunks_gc_at", std::to_string(now));
  (void)meta_set(db, "chunks_gc_report", dump_compact(chunk_gc_report_to_json(r)));
  return r;
}

Result<IpfsGcReport> ipfs_pin_gc(Db& db, const Secret32* identity_secret, bool dry_run, bool repo_gc,
                                 const std::optional<std::string>& token) {
  DirectDb direct(db);
  return ipfs_pin_gc(direct, identity_secret, dry_run, repo_gc, token);
}

Result<IpfsGcReport> ipfs_pin_gc(DbAccess& db, const Secret32* identity_secret, bool dry_run, bool repo_gc,
                                 const std::optional<std::string>& token) {
  IpfsGcReport r;
  r.dry_run = dry_run;
  // What is read from the database is read before the first request to the node.
  std::optional<BlobConfig> stored;
  std::optional<std::pair<BlobConfig, Secrets>> loaded;
  std::optional<Json> value;
  std::vector<std::string> pins;
  TW_CHECK(db.with([&](Db& d) -> Status {
    stored = read_blob_config(d);
    // Neither secrets nor pins are needed without an IPFS store; the skip reason is set after the
    // database is released.
    if (!stored || stored->kind != "ipfs") return ok_status();
    if (identity_secret) {
      TW_TRY(loaded, load_blob_config(d, *identity_secret));
    }
    value = read_pack_chunks(d);
    pins = read_ipfs_pins(d);
    return ok_status();
  }));
  if (!stored) {
    r.skipped_reason = "хранилище не настроено";
    return r;
  }
  r.api = stored->api;
  if (stored->kind != "ipfs") {
    r.skipped_reason = fmt::format("хранилище не IPFS (сейчас {})", stored->kind);
    return r;
  }
  BlobConfig config = *stored;
  Secrets secrets;
  // With an identity the decrypted config replaces the stored one. Without it, a sealed address
  // ends the run, since a token can't replace it, while a sealed API token can be replaced by the
  // one passed in.
  if (identity_secret) {
    if (!loaded) return err("конфиг хранилища не читается");
    config = std::move(loaded->first);
    secrets = std::move(loaded->second);
  } else if (blob_config_has_sealed_urls(*stored)) {
    return err("в конфиге IPFS адрес с паролем, он зашифрован: нужен --password");
  } else if (!stored->secret_enc.empty() && !token) {
    return err("в конфиге IPFS есть токен API: нужен --password (или --token-file/--token/TARNWICK_IPFS_TOKEN)");
  }
  // A token passed in wins over the stored one.
  if (token) secrets.token = *token;
  TW_TRY(std::unique_ptr<BlobStore> store, open_blob_store(config, secrets));
  secure_zero_string(secrets.token);
  secure_zero_string(secrets.secret_key);

  // Without a readable reference list every pin would look unreferenced: skip instead.
  if (!value || !value->is_object() || !value->contains("chunks") || !(*value)["chunks"].is_array()) {
    r.skipped_reason = kNoReferences;
    return r;
  }
  const std::unordered_set<std::string> referenced = referenced_chunks(*value);
  r.referenced = referenced.size();
  r.recorded = pins.size();
  for (const auto& id : pins) {
    if (referenced.count(id)) {
      ++r.kept;
      continue;
    }
    if (dry_run) {
      ++r.unpinned;
      continue;
    }
    // One failed unpin doesn't stop the others, and its record stays, so a later run tries it
    // again.
    if (auto done = store->unpin(id); !done) {
      r.errors.push_back(fmt::format("{}: {}", id, done.error()));
      continue;
    }
    // The record is dropped only after the node has let go; the other order could leave a pin that
    // no run would find. If dropping it fails, the id is simply tried again next time.
    ++r.unpinned;
    (void)db.with([&](Db& d) { return forget_ipfs_pin(d, id); });
  }
  // The node's collection is requested only when this run released something, and its failure is
  // added to the errors without undoing the unpins.
  if (repo_gc && !dry_run && r.unpinned > 0) {
    if (auto done = store->gc(); done) r.repo_gc = true;
    else r.errors.push_back(fmt::format("repo/gc: {}", done.error()));
  }
  return r;
}

}  // namespace tw
