#include "exchange/granted_fetch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "crypto/aead.hpp"
#include "db/open.hpp"
#include "exchange/approval.hpp"
#include "exchange/grant_format.hpp"
#include "files/chunks.hpp"
#include "files/dirs.hpp"
#include "net/http.hpp"
#include "peer/ids.hpp"
#include "records/convert.hpp"
#include "util/fs.hpp"
#include "util/num.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw {
namespace {

constexpr const char* kBadChunkId = "в индексе недопустимый chunk id: нужны 64 строчные шестнадцатеричные цифры";

std::string folder_error(const std::filesystem::path& dir, const std::error_code& ec) {
  return fmt::format("{}: {}", dir.string(), errno_text(ec.value()));
}

void remove_quietly(const std::filesystem::path& p) { ::unlink(p.c_str()); }

// The length of the UTF-8 control character `s` starts with, 0 for none: a C1 control
// (U+0080–U+009F) or a bidirectional control (U+061C, U+200E, U+200F, U+202A–U+202E,
// U+2066–U+2069), which reorder or hide what a name shows.
std::size_t invisible_control_bytes(std::string_view s) {
  auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  if (at(0) == 0xc2 && at(1) >= 0x80 && at(1) <= 0x9f) return 2;
  if (at(0) == 0xd8 && at(1) == 0x9c) return 2;
  if (at(0) == 0xe2 && at(1) == 0x80 && (at(2) == 0x8e || at(2) == 0x8f || (at(2) >= 0xaa && at(2) <= 0xae))) return 3;
  if (at(0) == 0xe2 && at(1) == 0x81 && at(2) >= 0xa6 && at(2) <= 0xa9) return 3;
  return 0;
}

// "bytes a-b/total" of a Content-Range header; total none for "*".
struct ContentRange {
  uint64_t first = 0;
  std::optional<uint64_t> total;
};
std::optional<ContentRange> parse_content_range(std::string_view v) {
  v = trim_ws(v);
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  auto dash = v.find('-');
  auto slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  auto first = parse_u64(v.substr(0, dash));
  if (!first) return std::nullopt;
  ContentRange r{*first, std::nullopt};
  if (auto total = parse_u64(v.substr(slash + 1))) r.total = *total;
  return r;
}

// The bytes so far: a 206 continues the part (when its range starts where the part ends),
// any other answer replaces it (its body is taken over, not copied). False for a 206 from
// another offset.
bool joined_body(net::HttpResponse& r, const std::string& part, std::string& data) {
  if (r.status != 206) {
    data = std::move(r.body);
    return true;
  }
  if (auto range = r.header("content-range")) {
    auto parsed = parse_content_range(*range);
    if (parsed && parsed->first != part.size()) return false;
  }
  data = part + r.body;
  return true;
}

// Presigned download with resumption: the data, whose SHA-256 is the chunk id, else the link
// error. Writing the data into the cache is left to cache_link_data.
Result<std::string> transfer_via_link(const std::string& id, const std::string& link, const DownloadContext& ctx) {
  TW_CHECK(create_cache_dir(ctx.cache_dir));
  const std::filesystem::path part_path = ctx.cache_dir / (id + ".part");
  std::string part;
  if (auto read = read_cache_file(part_path, kMaxSealedChunk + 1)) part = std::move(*read);
  if (part.size() >= kMaxSealedChunk) {  // no chunk is that long: start over
    remove_quietly(part_path);
    part.clear();
  }
  net::HttpRequest req;
  req.method = "GET";
  req.url = link;
  req.timeout = ctx.link_timeout;
  req.max_body = kMaxSealedChunk - part.size();
  if (!part.empty()) req.range = net::ByteRange{part.size(), std::nullopt};
  net::HttpResponse cut;
  req.partial = &cut;
  auto resp = store_send(req);
  if (!resp) {
    // A transfer cut in the middle keeps what arrived for the next fetch to resume.
    if ((cut.status == 200 || cut.status == 206) && !cut.body.empty()) {
      std::string data;
      if (joined_body(cut, part, data) && data.size() < kMaxSealedChunk) (void)write_cache_file(part_path, data);
    }
    return errf("presigned GET: {}", resp.error());
  }
  std::string data;
  if (!joined_body(*resp, part, data)) {
    remove_quietly(part_path);
    return errf("presigned GET чтение: ответ 206 не с того места ({})", resp->header("content-range").value_or(""));
  }
  bool complete = false;
  if (resp->status == 206) {
    auto range = resp->header("content-range");
    auto parsed = range ? parse_content_range(*range) : std::nullopt;
    if (parsed && parsed->total && data.size() >= *parsed->total) complete = true;
  } else if (resp->header("content-length")) {
    complete = true;  // the client checked the length
  }
  if (sha256_hex(data) == id) return data;
  // A whole body that fails its hash is not resumed; a cut one is kept for the next fetch.
  if (complete || data.size() >= kMaxSealedChunk) remove_quietly(part_path);
  else (void)write_cache_file(part_path, data);
  return errf("чанк {} скачан не полностью ({} байт, sha256 не сходится)", id, data.size());
}

// Puts the checked data of a link into the cache and drops its ".part".
Status cache_link_data(const std::string& id, std::string_view data, const DownloadContext& ctx) {
  TW_CHECK(write_cache_file(ctx.cache_dir / id, data));
  remove_quietly(ctx.cache_dir / (id + ".part"));
  return ok_status();
}

const std::string* find_link(const std::string& id, const DownloadContext& ctx) {
  if (ctx.sidecar) {
    auto it = ctx.sidecar->urls.find(id);
    if (it != ctx.sidecar->urls.end()) return &it->second;
  }
  if (ctx.index) {
    auto it = ctx.index->presigned.find(id);
    if (it != ctx.index->presigned.end()) return &it->second;
  }
  return nullptr;
}

// A chunk whose transfer is over and what is left to do with it. The fetch of one chunk runs
// in two steps, so that a worker's next transfer overlaps the checking and writing of the last.
struct Transferred {
  enum class Then {
    kNothing,    // `result` is final: a cache hit or an error
    kStore,      // bytes from the store: check and cache them
    kLinkStore,  // the same after a failed link, whose error is `link_error`
    kLink,       // checked bytes from a link: cache them
  };
  Then then = Then::kNothing;
  Result<std::string> result = std::string();
  std::string link_error;
};

// A failed link falls over to the store, when there is one.
Transferred after_link_failure(const std::string& id, const std::string& link_error, const DownloadContext& ctx) {
  using Then = Transferred::Then;
  if (!ctx.store)
    return {Then::kNothing, errf("presigned-ссылка не сработала ({}), а своё хранилище не настроено", link_error), {}};
  return {Then::kLinkStore, ctx.store->get(id), link_error};
}

Transferred transfer_chunk(const DownloadJob& job, const DownloadContext& ctx) {
  using Then = Transferred::Then;
  const std::string& id = job.chunk_id;
  if (!is_lower_hex64(id)) return {Then::kNothing, err(kBadChunkId), {}};
  const std::filesystem::path cached = ctx.cache_dir / id;
  std::size_t bound = kMaxSealedChunk;
  if (ctx.index && job.file_pos < ctx.index->files.size())
    bound = std::min(bound, max_sealed_chunk_bytes(ctx.index->files[job.file_pos].chunk_size));
  std::string read;
  if (read_chunk_file(cached, id, bound, read)) {
    if (sha256_hex(read) == id) return {Then::kNothing, std::move(read), {}};
    remove_quietly(cached);
  }
  const std::string* link = find_link(id, ctx);
  if (!link) {
    if (!ctx.store) return {Then::kNothing, err("чанков нет ни в кэше, ни в хранилище (индекс без store)"), {}};
    return {Then::kStore, ctx.store->get(id), {}};
  }
  auto via_link = transfer_via_link(id, *link, ctx);
  if (via_link) return {Then::kLink, std::move(via_link), {}};
  return after_link_failure(id, via_link.error(), ctx);
}

Result<std::string> finish_chunk(Transferred t, const DownloadJob& job, const DownloadContext& ctx) {
  using Then = Transferred::Then;
  const std::string& id = job.chunk_id;
  Result<std::string> r = std::move(t.result);
  if (r) {
    switch (t.then) {
      case Then::kNothing:
        break;
      case Then::kStore:
        if (auto s = verify_and_cache_chunk(ctx.cache_dir, id, *r); !s) r = Error{std::move(s).error()};
        break;
      case Then::kLinkStore:
        if (auto s = verify_and_cache_chunk(ctx.cache_dir, id, *r); !s)
          r = errf("presigned-ссылка не сработала ({}); своё хранилище: {}", t.link_error, s.error());
        break;
      case Then::kLink:
        // A cache that cannot take the link's bytes counts as a failed link (rare: this step
        // then makes the store's transfer itself).
        if (auto s = cache_link_data(id, *r, ctx); !s) return finish_chunk(after_link_failure(id, s.error(), ctx), job, ctx);
        break;
    }
  } else if (t.then == Then::kLinkStore) {
    r = errf("presigned-ссылка не сработала ({}); своё хранилище: {}", t.link_error, r.error());
  }
  if (r && ctx.limiter) ctx.limiter->throttle(r->size());
  return r;
}

// The temporary files of a fetch: ".tw-" + 16 lowercase hex digits + ".tmp".
constexpr std::string_view kTempPrefix = ".tw-", kTempSuffix = ".tmp";
constexpr std::size_t kTempHexDigits = 16;

bool is_own_temp_name(std::string_view name) {
  if (name.size() != kTempPrefix.size() + kTempHexDigits + kTempSuffix.size() || !name.starts_with(kTempPrefix) ||
      !name.ends_with(kTempSuffix))
    return false;
  const std::string_view hex = name.substr(kTempPrefix.size(), kTempHexDigits);
  return std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Gives the file `tmp` of `dir_fd` the name `name` only when no file has it; EEXIST when one has.
int place_without_replacing(int dir_fd, const std::string& tmp, const std::string& name) {
  if (::renameat2(dir_fd, tmp.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int e = errno;
  if (e != EINVAL && e != ENOSYS && e != ENOTSUP) return e;
  // A file system without the flag: a hard link is claimed the same way.
  if (::linkat(dir_fd, tmp.c_str(), dir_fd, name.c_str(), 0) != 0) return errno;
  ::unlinkat(dir_fd, tmp.c_str(), 0);
  return 0;
}

// How many "-N" names a taken name tries before the fetch gives up.
constexpr int kMaxNameTries = 1000;

// A file written through a temporary one in the output folder and given its name when whole
// (flushed to disk first). A file already there is never replaced: a taken name is followed by
// the next free numbered name ("CV-2.pdf"). The first failure is kept and reported by commit; a file never
// committed leaves nothing behind.
class StreamedFile {
 public:
  StreamedFile(int dir_fd, std::filesystem::path dir) : dir_fd_(dir_fd), dir_(std::move(dir)) {
    uint8_t rnd[kTempHexDigits / 2];
    random_bytes(rnd, sizeof rnd);
    // The temporary name does not repeat the target's: a name of 255 bytes still has room.
    tmp_ = fmt::format("{}{}{}", kTempPrefix, hex_encode(rnd), kTempSuffix);
    // A granted file is the candidate's private document: owner-only from creation.
    fd_ = ::openat(dir_fd_, tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) error_ = errno;
  }
  ~StreamedFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlinkat(dir_fd_, tmp_.c_str(), 0);
  }
  StreamedFile(const StreamedFile&) = delete;
  StreamedFile& operator=(const StreamedFile&) = delete;

  void append(ByteView data) {
    std::size_t off = 0;
    while (error_ == 0 && off < data.size()) {
      ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno != EINTR) error_ = errno;
        continue;
      }
      off += static_cast<std::size_t>(n);
    }
  }

  // The path the file got: `name`, else the first free numbered_file_name(name, N) from N = 2.
  Result<std::filesystem::path> commit(const std::string& name) {
    if (error_ == 0 && ::fsync(fd_) != 0) error_ = errno;
    if (fd_ >= 0) {
      if (::close(fd_) != 0 && error_ == 0) error_ = errno;
      fd_ = -1;
    }
    std::string target = name;
    if (error_ == 0) {
      for (int n = 2;; ++n) {
        error_ = place_without_replacing(dir_fd_, tmp_, target);
        if (error_ != EEXIST) break;
        if (n > kMaxNameTries)
          return errf("{}: нет свободного имени (заняты {} вариантов)", (dir_ / name).string(), kMaxNameTries);
        target = numbered_file_name(name, n);
      }
    }
    if (error_ != 0) return errf("{}: {}", (dir_ / target).string(), errno_text(error_));
    committed_ = true;
    ::fsync(dir_fd_);
    return dir_ / target;
  }

 private:
  int dir_fd_;
  std::filesystem::path dir_;
  std::string tmp_;
  int fd_ = -1;
  int error_ = 0;
  bool committed_ = false;
};

// An open folder, closed at the end of its scope.
struct DirFd {
  int fd = -1;
  ~DirFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

OJson fetched_file_to_json(const FetchedFile& f) {
  OJson o = OJson::object();
  o["id"] = f.id;
  o["name"] = f.name;
  o["path"] = f.path;
  o["bytes"] = f.bytes;
  o["chunks"] = f.chunks;
  o["partial"] = f.partial;
  o["rangeStart"] = f.range_start;
  o["rangeEnd"] = f.range_end;
  return o;
}

Json to_value(const FetchedFile& f) { return records::value(fetched_file_to_json(f)); }

Status verify_and_cache_chunk(const std::filesystem::path& cache_dir, const std::string& chunk_id,
                              std::string_view bytes) {
  if (!is_lower_hex64(chunk_id) || sha256_hex(bytes) != chunk_id)
    return errf("чанк {} не сходится по адресу (данные повреждены)", chunk_id);
  TW_CHECK(create_cache_dir(cache_dir));
  return write_cache_file(cache_dir / chunk_id, bytes);
}

Result<std::string> fetch_chunk(const DownloadJob& job, const DownloadContext& ctx) {
  return finish_chunk(transfer_chunk(job, ctx), job, ctx);
}

std::vector<DownloadOutcome> run_download_workers(uint64_t workers, std::vector<DownloadJob> jobs,
                                                  const DownloadContext& ctx, bool keep_bytes) {
  // While the cores outnumber the threads, each worker is a pair of threads taking turns at
  // its transfers, one at a time: a thread whose transfer is over hands the turn to its
  // partner, then checks and caches its own chunk while the partner's transfer runs. A chunk
  // stays on the thread (and the core cache) that received it, and a worker holds at most two
  // chunks. With more workers the transfers already overlap each other's writes: one thread
  // each.
  std::mutex queue_mu;
  std::deque<DownloadJob> queue(std::make_move_iterator(jobs.begin()), std::make_move_iterator(jobs.end()));
  jobs.clear();
  const std::size_t n = static_cast<std::size_t>(std::max<uint64_t>(1, std::min<uint64_t>(workers, queue.size())));
  const std::size_t per_worker = 2 * n <= std::max(2u, std::thread::hardware_concurrency()) ? 2 : 1;
  std::vector<std::mutex> turns(n);
  std::vector<std::vector<DownloadOutcome>> lists(per_worker * n);
  {
    std::vector<std::jthread> pool;
    pool.reserve(per_worker * n);
    for (std::size_t t = 0; t < per_worker * n; ++t)
      pool.emplace_back([&, t, keep_bytes] {
        for (;;) {
          std::optional<DownloadJob> job;
          Transferred got;
          {
            std::lock_guard turn(turns[t / per_worker]);
            {
              std::lock_guard lock(queue_mu);
              if (queue.empty()) return;
              job.emplace(std::move(queue.front()));
              queue.pop_front();
            }
            try {
              got = transfer_chunk(*job, ctx);
            } catch (const std::exception& e) {
              got = Transferred{Transferred::Then::kNothing, err(e.what()), {}};
            } catch (...) {
              got = Transferred{Transferred::Then::kNothing, err("сбой загрузки чанка"), {}};
            }
          }
          DownloadOutcome o;
          o.file_pos = job->file_pos;
          o.chunk_pos = job->chunk_pos;
          try {
            o.result = finish_chunk(std::move(got), *job, ctx);
            if (o.result) {
              o.bytes = o.result->size();
              if (!keep_bytes) std::string().swap(*o.result);
            }
          } catch (const std::exception& e) {
            o.result = err(e.what());
          } catch (...) {
            o.result = err("сбой загрузки чанка");
          }
          lists[t].push_back(std::move(o));
        }
      });
  }
  std::vector<DownloadOutcome> out;
  for (auto& l : lists)
    for (auto& o : l) out.push_back(std::move(o));
  return out;
}

std::string safe_file_name(std::string_view name) {
  while (!name.empty() && (name.back() == '/')) name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || name == "." || name == "..") return "file";
  std::string out;
  out.reserve(name.size() + 1);
  for (std::size_t i = 0; i < name.size();) {
    const auto u = static_cast<unsigned char>(name[i]);
    if (name[i] == '\\' || u < 0x20 || u == 0x7f) {
      out += '_';
      ++i;
    } else if (std::size_t n = invisible_control_bytes(name.substr(i))) {
      out += '_';
      i += n;
    } else {
      out += name[i++];
    }
  }
  if (out == "." || out == "..") return "file";
  // A name the folder listing hides is shown.
  if (out.starts_with('.')) out.insert(out.begin(), '_');
  return fit_file_name(out);
}

// The start of `stem` (whole characters) that leaves `taken` bytes of a file name free.
static std::string stem_leaving(std::string_view stem, std::size_t taken) {
  return std::string(utf8_cut_bytes(stem, kMaxFileNameBytes - std::min(kMaxFileNameBytes, taken)));
}

std::string fit_file_name(std::string_view name, std::string_view suffix) {
  if (name.size() + suffix.size() <= kMaxFileNameBytes) return std::string(name) + std::string(suffix);
  // An extension is a short last ".xxx" after a non-empty stem.
  constexpr std::size_t kMaxExtension = 32;
  std::string_view ext;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0 && name.size() - dot <= kMaxExtension)
    ext = name.substr(dot);
  std::string out = stem_leaving(name.substr(0, name.size() - ext.size()), ext.size() + suffix.size());
  out += ext;
  out += suffix;
  return out;
}

std::string_view file_extension(std::string_view name) {
  const auto last_extension = [](std::string_view n) -> std::string_view {
    const std::size_t dot = n.rfind('.');
    if (dot == std::string_view::npos) return {};
    const std::string_view ext = n.substr(dot + 1);
    if (ext.empty() || ext.size() > 16 ||
        !std::all_of(ext.begin(), ext.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
      return {};
    return n.substr(dot);
  };
  // A stem of dots and "_" alone is a hidden name's, not a stem.
  const auto has_stem = [](std::string_view stem) { return stem.find_first_not_of("._") != std::string_view::npos; };
  const std::string_view ext = last_extension(name);
  std::string_view stem = name.substr(0, name.size() - ext.size());
  if (ext.empty() || !has_stem(stem)) return {};
  static constexpr std::string_view kPacked[] = {".gz", ".bz2", ".xz", ".zst", ".lz", ".lzma", ".z", ".br"};
  const std::string lower = ascii_lower(ext);
  if (std::find(std::begin(kPacked), std::end(kPacked), lower) != std::end(kPacked) && stem.size() >= 4 &&
      ascii_lower(stem.substr(stem.size() - 4)) == ".tar")
    return has_stem(stem.substr(0, stem.size() - 4)) ? name.substr(stem.size() - 4) : std::string_view();
  return ext;
}

std::string numbered_file_name(std::string_view name, int n) {
  const std::string suffix = fmt::format("-{}", n);
  const std::string_view ext = file_extension(name);
  std::string out = stem_leaving(name.substr(0, name.size() - ext.size()), ext.size() + suffix.size());
  out += suffix;
  out += ext;
  return out;
}

Result<std::unique_ptr<BlobStore>> open_index_store(const std::optional<StoreDescriptor>& descriptor,
                                                    const std::optional<BlobConfig>& own,
                                                    const std::optional<Secrets>& own_secrets) {
  if (!descriptor) return std::unique_ptr<BlobStore>();
  // Compared and used without user information in URLs: an index written with it names the
  // same store as one without, and a peer's store is never reached with a password.
  const StoreDescriptor d = public_store_descriptor(*descriptor);
  if (own && public_store_descriptor(store_descriptor_of(*own)) == d)
    return open_blob_store(*own, own_secrets.value_or(Secrets{}));
  // A store named by a peer gets only the descriptor's public members: no access key, no
  // proxy and none of this node's secrets.
  BlobConfig c = default_blob_config();
  c.kind = d.kind;
  c.dir = d.dir.value_or("");
  c.endpoint = d.endpoint.value_or("");
  c.bucket = d.bucket.value_or("");
  c.prefix = d.prefix.value_or("");
  c.base = d.base.value_or("");
  c.region = d.region.value_or("");
  c.api = d.api.value_or("");
  c.gateway = d.gateway.value_or("");
  c.path_style = d.path_style.value_or(true);
  c.pin = d.pin.value_or(true);
  c.access_key.clear();
  c.proxy.clear();
  return open_blob_store(c, Secrets{});
}

Result<std::vector<FetchedFile>> fetch_granted_files(Db& db, const std::filesystem::path& data_dir,
                                                     const KeyPair& identity,
                                                     const std::optional<std::filesystem::path>& pack_file,
                                                     std::string_view grant_id, const std::filesystem::path& out_dir,
                                                     const FetchOptions& options) {
  DirectDb direct(db);
  return fetch_granted_files(direct, data_dir, identity, pack_file, grant_id, out_dir, options);
}

Result<std::vector<FetchedFile>> fetch_granted_files(DbAccess& db, const std::filesystem::path& data_dir,
                                                     const KeyPair& identity,
                                                     const std::optional<std::filesystem::path>& pack_file,
                                                     std::string_view grant_id, const std::filesystem::path& out_dir,
                                                     const FetchOptions& options) {
  std::string stored;
  uint64_t workers = 0, rate_kbps = 0;
  TW_CHECK(db.with([&](Db& d) -> Status {
    TW_TRY(Stmt st, d.prepare("SELECT payload FROM grants WHERE id = ?1"));
    st.bind(1, grant_id);
    TW_TRY(bool row, st.step());
    if (!row || st.is_null(0)) return err("грант не найден в журнале — сначала grants-fetch");
    TW_TRY(stored, column_text(st, 0));
    workers = read_worker_count(d, "download_workers");
    rate_kbps = read_rate_limit(d);
    return ok_status();
  }));
  if (stored.empty()) return err("в журнале нет полезной нагрузки гранта");
  auto parsed = grant_payload_from_json(stored);
  if (!parsed) return errf("грант в журнале не читается: {}", parsed.error());
  const GrantPayload& grant = *parsed;
  if (ascii_lower(grant.employer) != ascii_lower(pubkey_hex(identity))) return err("грант выдан другому ключу");
  if (grant.expiresAt > 0 && grant.expiresAt < unix_now()) return err("срок гранта истёк");

  const std::optional<PresignedSidecar> sidecar = read_presigned_sidecar(data_dir, pack_file);
  RateLimiter limiter(rate_kbps);

  if (std::find(grant.scope.begin(), grant.scope.end(), "files") == grant.scope.end())
    return err("грант не включает секцию files (кандидат не разрешил файлы)");

  FileIndex index;
  if (grant.files) {
    TW_TRY(std::string text, open_grant_file_index(identity.secret(), grant));
    index = parse_file_index(text);
    secure_zero_string(text);
    const auto& ids = grant.files->ids;
    std::erase_if(index.files,
                  [&](const FileEntry& e) { return std::find(ids.begin(), ids.end(), e.id) == ids.end(); });
    if (index.files.empty()) return err("в гранте нет разрешённых файлов");
  } else {
    TW_TRY(auto sections, open_grant_sections(data_dir, identity, grant, pack_file));
    auto files = std::find_if(sections.begin(), sections.end(), [](const auto& s) { return s.first == "files"; });
    if (files == sections.end()) return err("в пакете нет секции files");
    index = parse_file_index(files->second);
    for (auto& s : sections) secure_zero_string(s.second);
  }
  if (index.files.empty()) return err("в индексе нет файлов");
  for (const auto& e : index.files) {
    if (auto ok = check_file_id(e.id); !ok) return errf("в индексе файлов гранта: {}", ok.error());
    for (const auto& c : e.chunks)
      if (!is_lower_hex64(c)) return err(kBadChunkId);
  }

  std::optional<std::pair<BlobConfig, Secrets>> own;
  TW_CHECK(db.with([&](Db& d) -> Status {
    auto loaded = load_blob_config(d, identity.secret());
    if (loaded) {
      own = std::move(*loaded);
      return ok_status();
    }
    // Own settings that do not open matter only for a grant that names this node's own store.
    auto stored = read_blob_config(d);
    if (stored && index.store &&
        public_store_descriptor(store_descriptor_of(*stored)) == public_store_descriptor(*index.store))
      return Error{std::move(loaded).error()};
    return ok_status();
  }));
  std::optional<BlobConfig> own_config;
  std::optional<Secrets> own_secrets;
  if (own) {
    own_config = std::move(own->first);
    own_secrets = std::move(own->second);
  }
  TW_TRY(std::unique_ptr<BlobStore> store, open_index_store(index.store, own_config, own_secrets));

  const std::filesystem::path cache_dir = chunk_cache_dir(data_dir);
  remove_stale_chunk_temps(cache_dir);
  if (auto ec = create_folder_with_parents(out_dir)) return err(folder_error(out_dir, ec));
  DirFd out_fd{::open(out_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (out_fd.fd < 0) return err(folder_error(out_dir, std::error_code(errno, std::generic_category())));
  // What killed fetches left: our temp files untouched for kStaleTempSecs (a younger one may be
  // another fetch's into this folder, being written now).
  remove_stale_files(out_fd.fd, is_own_temp_name, timespec{std::time(nullptr) - kStaleTempSecs, 0});

  std::vector<DownloadJob> jobs;
  for (std::size_t f = 0; f < index.files.size(); ++f)
    for (std::size_t c = 0; c < index.files[f].chunks.size(); ++c) jobs.push_back({f, c, index.files[f].chunks[c]});

  DownloadContext ctx;
  ctx.cache_dir = cache_dir;
  ctx.index = &index;
  ctx.limiter = &limiter;
  ctx.sidecar = sidecar ? &*sidecar : nullptr;
  ctx.store = store.get();
  ctx.link_timeout = options.link_timeout;
  std::vector<DownloadOutcome> outcomes = run_download_workers(workers, std::move(jobs), ctx, false);
  std::sort(outcomes.begin(), outcomes.end(), [](const DownloadOutcome& a, const DownloadOutcome& b) {
    return a.file_pos != b.file_pos ? a.file_pos < b.file_pos : a.chunk_pos < b.chunk_pos;
  });

  // Every fetched chunk is in the cache now: each file is opened from there a chunk at a time
  // and written as it goes (the cache read counts nothing against the rate limit).
  DownloadContext from_cache = ctx;
  from_cache.limiter = nullptr;
  std::vector<FetchedFile> out;
  std::set<std::string> used_names;
  std::size_t next = 0;
  for (std::size_t f = 0; f < index.files.size(); ++f) {
    const FileEntry& e = index.files[f];
    TW_TRY(Secret32 key, decode_file_key(e.key));
    FetchedFile ff;
    ff.id = e.id;
    ff.name = e.name;
    ff.chunks = e.chunks.size();
    ff.partial = e.partial;
    ff.range_start = e.chunk_start;
    ff.range_end = e.chunks.empty() ? ff.range_start : ff.range_start + e.chunks.size() - 1;
    std::string name = safe_file_name(e.name);
    if (e.partial) name = fit_file_name(name, fmt::format(".part-{}-{}", ff.range_start, ff.range_end));
    // Two entries of one fetch never share a file: a taken name gets the file id in front.
    if (used_names.count(name)) name = fit_file_name(safe_file_name(e.id) + "-" + name);
    const std::string base = name;
    for (int n = 2; used_names.count(name); ++n) name = numbered_file_name(base, n);
    used_names.insert(name);
    StreamedFile written(out_fd.fd, out_dir);
    Sha256Stream whole;
    for (std::size_t c = 0; c < e.chunks.size(); ++c, ++next) {
      DownloadOutcome& o = outcomes[next];
      if (!o.result) return Error{std::move(o.result).error()};
      // fetch_chunk gives only bytes whose SHA-256 is the chunk id.
      TW_TRY(std::string sealed, fetch_chunk({f, c, e.chunks[c]}, from_cache));
      TW_TRY(Bytes piece, decrypt_chunk(key.data(), grant.packId, e.id, e.chunk_start + c, as_bytes(sealed)));
      whole.update(piece);
      written.append(piece);
      ff.bytes += piece.size();
      secure_zero(piece.data(), piece.size());
    }
    if (!e.partial && whole.hex_final() != e.sha256) return errf("sha256 файла «{}» не сходится", e.name);
    TW_TRY(std::filesystem::path target, written.commit(name));
    ff.path = target.string();
    out.push_back(std::move(ff));
  }
  return out;
}

}  // namespace tw
