/*
 * Cuts a file into pieces, seals each with XChaCha20-Poly1305 under the file key and keeps the
 * results as cache files named by their own SHA-256, then turns such chunks back into the file or
 * into chunks under another key. The sealing threads hand begun files to ChunkFlusher for the slow
 * sync and rename, and its results may be read only after close(). Cache reads go through
 * open_chunk_file, which checks id and length before a byte is read. Parallel runs share an atomic
 * `stop` that a failed index can lower, so work beyond a failure is not begun while work before it
 * still runs.
 */
#include "files/chunks.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "crypto/aead.hpp"
#include "db/open.hpp"
#include "pack/manifest.hpp"
#include "util/fs.hpp"

namespace tw {
namespace {

// Runs body(i) for i in [0, n) on up to all cores; `stop` is read before each index so a
// failure can end the run early. Every thread is joined before it returns.
template <class F>
void parallel_indexes(std::size_t n, const std::atomic<std::size_t>& stop, F body) {
  std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
  std::size_t workers = std::min(hw, n);
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    for (;;) {
      // Indexes are handed out in rising order, so when one fails, all lower ones are already
      // taken and still run. With n = 10 and a failure at 7, a running index 8 finishes, 9 is not
      // begun if nobody has taken it yet, and an error at 5 can still lower `stop` further.
      std::size_t i = next.fetch_add(1);
      if (i >= n || i >= stop.load()) return;
      body(i);
    }
  };
  if (workers <= 1) {
    run();
    return;
  }
  std::vector<std::jthread> pool;
  pool.reserve(workers - 1);
  for (std::size_t w = 1; w < workers; ++w) pool.emplace_back(run);
  run();
}

// Lowers `stop` to i when i is the first failure so far.
void mark_failed(std::atomic<std::size_t>& stop, std::size_t i) {
  // compare_exchange_weak reloads `cur` when another thread got in first, and the loop ends once
  // `cur` is i or lower. The value can only fall: from 10, failures at 7 and then at 9 leave 7.
  std::size_t cur = stop.load();
  while (i < cur && !stop.compare_exchange_weak(cur, i)) {
  }
}

// Makes the renames in `dir` durable, since syncing a file does not sync the directory entry that
// names it. This is best effort: a folder that cannot be opened or synced is not reported.
void sync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// A chunk file opened for reading (see read_chunk_file): its descriptor and length.
struct OpenedChunk {
  int fd = -1;
  std::size_t size = 0;
};

// On success the caller owns the descriptor and must close it; the overlong path closes it here.
// The id is checked before the open, so a malformed one never reaches the file system through this
// function.
Result<OpenedChunk> open_chunk_file(const std::filesystem::path& path, std::string_view id, std::size_t max_bytes,
                                    std::string_view absent) {
  if (!is_lower_hex64(id)) return errf("чанк {} {}: недопустимое имя чанка", id, absent);
  // Any length is opened (nothing is read yet), so that an overlong chunk reads as a broken cache.
  auto f = open_data_file(path, SIZE_MAX, false);
  if (!f) {
    const std::string why = f.error() == kLinkOpenRefused ? "символическая ссылка — не читается" : f.error();
    return errf("чанк {} {}: {}", id, absent, why);
  }
  if (f->size > max_bytes) {
    ::close(f->fd);
    return errf("чанк {} длиннее {} байт (повреждён кэш)", id, max_bytes);
  }
  return OpenedChunk{f->fd, f->size};
}

template <class Buffer>
Status read_chunk_into(const std::filesystem::path& path, std::string_view id, std::size_t max_bytes, Buffer& out,
                       std::string_view absent) {
  TW_TRY(OpenedChunk f, open_chunk_file(path, id, max_bytes, absent));
  // Read up to one byte past the length measured: a file that grew since is still held to the cap.
  const std::size_t cap = std::min(f.size, max_bytes) + 1;
  // For a 100-byte file `cap` is 101: the loop gets 100 bytes, then a read of 0 ends it. If the
  // file has grown, the extra byte fills `cap` and the length differs from the one measured; for a
  // file already at the limit it pushes `off` past `max_bytes` and the read fails.
  out.resize(cap);
  std::size_t off = 0;
  for (;;) {
    ssize_t r = ::read(f.fd, out.data() + off, cap - off);
    if (r < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(f.fd);
      return errf("чанк {} {}: {}", id, absent, errno_text(e));
    }
    if (r == 0) break;
    off += static_cast<std::size_t>(r);
    if (off == cap) break;
  }
  ::close(f.fd);
  if (off > max_bytes) return errf("чанк {} длиннее {} байт (повреждён кэш)", id, max_bytes);
  out.resize(off);
  return ok_status();
}

// Finishes begun chunk files (sync, rename) on threads of its own, so the sealing threads never
// wait for the disk and the syncs of many files overlap. At most kInFlight files wait at a time
// (each holds two descriptors). `failed(i)` runs on a flushing thread when file i fails;
// close() (or the destructor) finishes every file pushed and joins the threads, after which
// result(i) is each file's outcome (success for one never pushed).
class ChunkFlusher {
 public:
  // Counts the queued files alone: each flushing thread holds one more while it finishes it, and
  // each sealing thread blocked in push() another. Raising it raises the number of open
  // descriptors.
  static constexpr std::size_t kInFlight = 64;

  ChunkFlusher(std::size_t files, std::function<void(std::size_t)> failed)
      : failed_(std::move(failed)), results_(files, ok_status()) {
    const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
    // Twice the cores: they mostly wait for the disk.
    const std::size_t threads = std::min(files, std::clamp<std::size_t>(2 * hw, 8, 32));
    for (std::size_t t = 0; t < threads; ++t) pool_.emplace_back([this] { run(); });
  }
  ~ChunkFlusher() { close(); }
  ChunkFlusher(const ChunkFlusher&) = delete;
  ChunkFlusher& operator=(const ChunkFlusher&) = delete;

  // Blocks while kInFlight files wait.
  void push(std::size_t i, PendingCacheFile f) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return queue_.size() < kInFlight; });
    queue_.emplace_back(i, std::move(f));
    ready_.notify_one();
  }

  // Can be called twice, so the destructor may follow an explicit close(): the pool is empty by
  // then. Clearing it joins the threads, which makes what they wrote to results_ visible to the
  // caller. No push may come after it.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
    pool_.clear();
  }

  const Status& result(std::size_t i) const { return results_[i]; }

 private:
  void run() {
    for (;;) {
      std::pair<std::size_t, PendingCacheFile> item;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        // A closed queue is still drained: a thread leaves only when nothing is queued, so no
        // pushed file is dropped.
        if (queue_.empty()) return;
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      room_.notify_one();
      const std::size_t i = item.first;
      // An exception leaving a thread's function would end the program, so it becomes the file's
      // result. Each slot is written only by the thread that took its item, hence no lock.
      try {
        results_[i] = item.second.finish();
      } catch (const std::exception& e) {
        results_[i] = err(e.what());
      }
      if (!results_[i]) failed_(i);
    }
  }

  std::function<void(std::size_t)> failed_;
  std::vector<Status> results_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<std::pair<std::size_t, PendingCacheFile>> queue_;
  bool closed_ = false;
  std::vector<std::jthread> pool_;  // last: joined before the rest goes
};

// A zeroed buffer of n bytes. A large one asks for huge pages before its first touch: where each
// 4 KiB page's first fault is dear (virtual machines), zeroing 100 MiB page by page costs more
// than opening the file.
Bytes zeroed_buffer(std::size_t n) {
  // reserve allocates without writing, so the advice is given before resize touches the memory;
  // nothing between the two may make the buffer move.
  Bytes b;
  b.reserve(n);
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (n >= 4 * kHuge) {
    const auto base = reinterpret_cast<uintptr_t>(b.data());
    // Only whole 2 MiB blocks inside the buffer are named: `lo` is rounded up, `hi` down. A buffer
    // of 8 MiB that starts 1 MiB past a boundary has 6 MiB advised. The result is ignored because
    // the advice affects speed, not content.
    const uintptr_t lo = (base + kHuge - 1) & ~(kHuge - 1), hi = (base + n) & ~(kHuge - 1);
    if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
  }
  b.resize(n);
  return b;
}

// Seals one piece into `out` as nonce || ciphertext || tag.
void seal_piece(Bytes& out, const uint8_t* key, std::string_view pack_id, std::string_view file_id, uint64_t index,
                ByteView piece) {
  // A 262144-byte piece becomes 262184 bytes. Each call draws a new nonce, so sealing the same
  // piece twice gives different bytes and a different chunk id.
  out.resize(piece.size() + kChunkOverhead);
  random_bytes(out.data(), kAeadNonceBytes);
  std::string ad = chunk_ad(pack_id, file_id, index);
  if (!aead_seal_to(out.data() + kAeadNonceBytes, key, out.data(), as_bytes(ad), piece))
    throw std::runtime_error("XChaCha20-Poly1305 шифрование не падает");
}

std::string_view as_text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// A temp file of the chunk cache: ".{chunk id}.tmp-{hex}" or ".{chunk id}.part.tmp-{hex}".
bool is_chunk_temp_name(std::string_view name) {
  if (name.size() < 1 + 64 || name[0] != '.' || !is_lower_hex(name.substr(1, 64))) return false;
  std::string_view rest = name.substr(1 + 64);
  if (rest.starts_with(".part")) rest.remove_prefix(5);
  if (!rest.starts_with(".tmp-")) return false;
  rest.remove_prefix(5);
  return !rest.empty() && rest.size() <= 16 && is_lower_hex(rest);
}

}  // namespace

std::filesystem::path chunk_cache_dir(const std::filesystem::path& data_dir) { return data_dir / "pack-files"; }

void remove_stale_chunk_temps(const std::filesystem::path& cache_dir) {
  const int fd = ::open(cache_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  remove_stale_files(fd, is_chunk_temp_name, timespec{std::time(nullptr) - kStaleTempSecs, 0});
  ::close(fd);
}

std::size_t max_sealed_chunk_bytes(uint64_t chunk_size) {
  // The clamp keeps a huge chunk_size in an entry from lifting the read limit: 0 gives 41, 262144
  // gives 262184, and whatever exceeds 104857600 gives 104857640.
  return static_cast<std::size_t>(std::clamp<uint64_t>(chunk_size, 1, kMaxPieceBytes)) + kChunkOverhead;
}

Status read_chunk_file(const std::filesystem::path& path, std::string_view id, std::size_t max_bytes, Bytes& out,
                       std::string_view absent) {
  return read_chunk_into(path, id, max_bytes, out, absent);
}

Status read_chunk_file(const std::filesystem::path& path, std::string_view id, std::size_t max_bytes,
                       std::string& out, std::string_view absent) {
  return read_chunk_into(path, id, max_bytes, out, absent);
}

Result<std::size_t> chunk_file_size(const std::filesystem::path& path, std::string_view id, std::size_t max_bytes,
                                    std::string_view absent) {
  TW_TRY(OpenedChunk f, open_chunk_file(path, id, max_bytes, absent));
  ::close(f.fd);
  return f.size;
}

std::string chunk_ad(std::string_view pack_id, std::string_view file_id, uint64_t index) {
  // Sealing and opening both authenticate this text, so a chunk moved to another pack, file or
  // index fails to open. Changing the format would make existing chunks unreadable.
  return fmt::format("pack:v1:{}:file:{}:chunk:{}", pack_id, file_id, index);
}

Bytes encrypt_chunk(const uint8_t* key, std::string_view pack_id, std::string_view file_id, uint64_t index,
                    ByteView piece) {
  Bytes out;
  seal_piece(out, key, pack_id, file_id, index, piece);
  return out;
}

Result<Bytes> decrypt_chunk(const uint8_t* key, std::string_view pack_id, std::string_view file_id, uint64_t index,
                            ByteView sealed) {
  // Without this test the subtraction below would wrap around. Exactly 40 bytes pass it and can
  // open to an empty piece.
  if (sealed.size() < kChunkOverhead) return err("чанк повреждён (слишком короткий)");
  Bytes out(sealed.size() - kChunkOverhead);
  std::string ad = chunk_ad(pack_id, file_id, index);
  if (!aead_open_to(out.data(), key, sealed.data(), as_bytes(ad), sealed.subspan(kAeadNonceBytes)))
    return err("чанк не расшифровывается (ключ не тот или данные повреждены)");
  return out;
}

Result<Secret32> decode_file_key(std::string_view text) {
  auto raw = base64_decode(text);
  if (!raw) return errf("ключ файла: {}", raw.error());
  if (raw->size() != 32) {
    secure_zero(raw->data(), raw->size());
    return err("ключ файла повреждён");
  }
  Secret32 k(raw->data());
  secure_zero(raw->data(), raw->size());
  return k;
}

Result<std::vector<std::string>> seal_file_chunks(const Secret32& file_key, std::string_view pack_id,
                                                  std::string_view file_id, ByteView plain, uint64_t chunk_size,
                                                  const std::filesystem::path& cache_dir) {
  const std::size_t c = chunk_size == 0 ? 1 : static_cast<std::size_t>(std::min<uint64_t>(chunk_size, SIZE_MAX / 2));
  // Rounds up without adding to the size: 600000 bytes in pieces of 262144 give 599999 / 262144 +
  // 1 = 3, the last one 75712 bytes long. An empty file has no chunks and gives an empty list.
  const std::size_t n = plain.empty() ? 0 : (plain.size() - 1) / c + 1;
  std::vector<std::string> ids(n);
  std::vector<std::optional<std::string>> errors(n);
  std::atomic<std::size_t> stop{n};
  auto fail = [&](std::size_t i, std::string m) {
    errors[i] = std::move(m);
    mark_failed(stop, i);
  };
  ChunkFlusher flusher(n, [&](std::size_t i) { mark_failed(stop, i); });
  parallel_indexes(n, stop, [&](std::size_t i) {
    std::size_t start = i * c;
    ByteView piece = plain.subspan(start, std::min(c, plain.size() - start));
    thread_local Bytes sealed;
    try {
      // Indexes count from 0 here, so an entry that lists these ids needs chunk_start 0 for
      // open_entry_chunks to open them.
      seal_piece(sealed, file_key.data(), pack_id, file_id, i, piece);
      ids[i] = sha256_hex(sealed);
      auto f = begin_cache_file(cache_dir / ids[i], as_text(sealed));
      if (!f) return fail(i, f.error());
      flusher.push(i, std::move(*f));
    } catch (const std::exception& e) {
      fail(i, e.what());
    }
  });
  // Outcomes are settled only from here on. Flushing errors are copied into `errors` once the
  // threads are gone, and the upward walk after that reports the lowest failed piece.
  flusher.close();
  for (std::size_t i = 0; i < n; ++i)
    if (!flusher.result(i)) errors[i] = flusher.result(i).error();
  for (std::size_t i = 0; i < n; ++i)
    if (errors[i]) {
      // Nothing lists the chunks of a file that failed: they go with it.
      for (std::size_t j = 0; j < n; ++j)
        if (flusher.result(j) && !ids[j].empty()) ::unlink((cache_dir / ids[j]).c_str());
      return err(*errors[i]);
    }
  // One sync of the folder covers the renames of all chunks, so it waits until every file is
  // finished.
  if (n > 0) sync_dir(cache_dir);
  return ids;
}

void delete_chunk_files(const std::filesystem::path& cache_dir, const std::vector<std::string>& ids) {
  const std::size_t n = ids.size();
  const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
  // One thread for every 16 ids, the calling one included: 10 ids need no other thread, 100 ids
  // use up to 7.
  const std::size_t threads = std::min(n / 16 + 1, 2 * hw);
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;)
      if (is_lower_hex64(ids[i])) ::unlink((cache_dir / ids[i]).c_str());
  };
  std::vector<std::jthread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(run);
  run();
}

Result<Bytes> open_entry_chunks(const std::filesystem::path& cache_dir, std::string_view pack_id,
                                const FileEntry& entry, bool verify) {
  TW_TRY(Secret32 key, decode_file_key(entry.key));
  const std::size_t n = entry.chunks.size();
  // Sizes first: ids are checked before any path is built, and each piece gets its place.
  const std::size_t bound = max_sealed_chunk_bytes(entry.chunk_size);
  std::vector<std::size_t> sealed_size(n), offset(n + 1, 0);
  // Holds the first problem of the size pass while the chunks before it are still opened. With
  // chunk 5 missing, damage found in chunk 2 is the error returned, as if the chunks were read one
  // after another.
  std::optional<std::string> early;
  std::size_t usable = n;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& id = entry.chunks[i];
    if (!is_lower_hex64(id)) {
      early = fmt::format("чанк {} не сходится по адресу (повреждён кэш)", id);
      usable = i;
      break;
    }
    auto size = chunk_file_size(cache_dir / id, id, bound);
    if (!size) {
      early = std::move(size).error();
      usable = i;
      break;
    }
    sealed_size[i] = *size;
    // Sealed lengths 262184, 262184 and 75752 give offsets 0, 262144, 524288 and 600000. A chunk
    // shorter than its overhead counts as 0 here and is refused in open_one.
    std::size_t piece = sealed_size[i] >= kChunkOverhead ? sealed_size[i] - kChunkOverhead : 0;
    offset[i + 1] = offset[i] + piece;
  }
  Bytes out = zeroed_buffer(offset[usable]);
  std::vector<std::optional<std::string>> errors(usable);
  std::atomic<std::size_t> stop{usable};
  // With `verify`, this thread hashes the pieces in order as the others open them.
  std::vector<std::atomic<uint8_t>> opened(verify ? usable : 0);  // 0 pending, 1 open, 2 none
  const bool hash_alongside = verify && usable > 1 && std::thread::hardware_concurrency() > 1;
  Sha256Stream whole;
  bool whole_hashed = false;
  auto open_one = [&](std::size_t i) {
    const std::string& id = entry.chunks[i];
    // One buffer per thread: a chunk of the size before is read without clearing it again.
    thread_local Bytes sealed;
    auto fail = [&](std::string m) {
      errors[i] = std::move(m);
      mark_failed(stop, i);
    };
    auto r = read_chunk_file(cache_dir / id, id, bound, sealed);
    if (!r) return fail(r.error());
    // A file that changed its length since it was measured.
    if (sealed.size() != sealed_size[i]) return fail(fmt::format("чанк {} не сходится по адресу (повреждён кэш)", id));
    if (verify && sha256_hex(sealed) != id) return fail(fmt::format("чанк {} не сходится по адресу (повреждён кэш)", id));
    if (sealed.size() < kChunkOverhead) return fail("чанк повреждён (слишком короткий)");
    // With chunk_start 3, chunks[0] is opened at index 3: the position in the list is not the
    // index it was sealed at.
    std::string ad = chunk_ad(pack_id, entry.id, entry.chunk_start + i);
    // Threads write into the one buffer without a lock, as each piece has its own range from
    // offset[i] to offset[i + 1].
    if (!aead_open_to(out.data() + offset[i], key.data(), sealed.data(), as_bytes(ad),
                      ByteView(sealed).subspan(kAeadNonceBytes)))
      return fail("чанк не расшифровывается (ключ не тот или данные повреждены)");
  };
  if (hash_alongside) {
    auto mark = [&](std::size_t i, uint8_t v) {
      // The release store pairs with the acquire load in the hashing loop: a thread that sees 1
      // also sees the whole opened piece.
      opened[i].store(v, std::memory_order_release);
      opened[i].notify_one();
    };
    std::atomic<std::size_t> next{0};
    {
      std::vector<std::jthread> pool;
      const std::size_t workers = std::min<std::size_t>(std::thread::hardware_concurrency(), usable);
      for (std::size_t w = 0; w < workers; ++w)
        pool.emplace_back([&] {
          for (;;) {
            std::size_t i = next.fetch_add(1);
            if (i >= usable) return;
            if (i >= stop.load()) {
              mark(i, 2);
              continue;
            }
            open_one(i);
            mark(i, errors[i] ? 2 : 1);
          }
        });
      // Set ahead and cleared at the first piece that did not open. The end of the enclosing block
      // joins the workers before `errors` is read.
      whole_hashed = true;
      for (std::size_t i = 0; i < usable; ++i) {
        opened[i].wait(0, std::memory_order_acquire);
        if (opened[i].load(std::memory_order_acquire) != 1) {
          whole_hashed = false;
          break;
        }
        whole.update(ByteView(out.data() + offset[i], offset[i + 1] - offset[i]));
      }
    }
  } else {
    parallel_indexes(usable, stop, open_one);
  }
  for (std::size_t i = 0; i < usable; ++i)
    if (errors[i]) {
      secure_zero(out.data(), out.size());
      return err(*errors[i]);
    }
  if (early) return err(*early);
  // The tags vouch for each piece at its index, but a list cut short would still open; the hash of
  // the whole catches that.
  if (verify && (whole_hashed ? whole.hex_final() : sha256_hex(out)) != entry.sha256) {
    secure_zero(out.data(), out.size());
    return err("sha256 расшифрованного файла не сходится");
  }
  return out;
}

Result<std::optional<std::vector<std::string>>> reseal_entry_chunks(const std::filesystem::path& cache_dir,
                                                                    std::string_view pack_id, const FileEntry& entry,
                                                                    const Secret32& new_key, uint64_t chunk_size) {
  using Out = std::optional<std::vector<std::string>>;
  const std::size_t n = entry.chunks.size();
  if (n == 0 || chunk_size == 0) return Out();
  TW_TRY(Secret32 key, decode_file_key(entry.key));
  const std::size_t bound = max_sealed_chunk_bytes(entry.chunk_size);
  std::vector<std::size_t> sealed_size(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& id = entry.chunks[i];
    // A chunk that cannot be read here is reported by the opening of the whole file.
    auto size = chunk_file_size(cache_dir / id, id, bound);
    if (!size) return Out();
    sealed_size[i] = *size;
    // For chunk_size 262144, pieces of 262144 and 75712 pass, while the reverse order or an empty
    // last piece gives none. Passing also means that each chunk is longer than its overhead, so
    // the subtraction before opening cannot wrap.
    const uint64_t piece = sealed_size[i] >= kChunkOverhead ? sealed_size[i] - kChunkOverhead : 0;
    // The pieces must be the ones a split of the whole file by chunk_size gives.
    if (i + 1 < n ? piece != chunk_size : (piece == 0 || piece > chunk_size)) return Out();
  }
  std::vector<std::string> ids(n), written(n);
  // Kept apart because an opening error outranks a sealing error even at a lower index, the order
  // that opening the whole file first and sealing it afterwards would give.
  std::vector<std::optional<std::string>> open_errors(n), seal_errors(n);
  std::atomic<std::size_t> stop{n};
  std::atomic<bool> sealing{true};  // false after the first failed write: the rest are only opened
  ChunkFlusher flusher(n, [&](std::size_t) { sealing.store(false); });
  parallel_indexes(n, stop, [&](std::size_t i) {
    const std::string& id = entry.chunks[i];
    thread_local Bytes sealed, piece, fresh;
    auto r = read_chunk_file(cache_dir / id, id, bound, sealed);
    if (r && sealed.size() != sealed_size[i]) r = errf("чанк {} не сходится по адресу (повреждён кэш)", id);
    if (!r) {
      open_errors[i] = r.error();
      return mark_failed(stop, i);
    }
    piece.resize(sealed.size() - kChunkOverhead);
    std::string ad = chunk_ad(pack_id, entry.id, entry.chunk_start + i);
    if (!aead_open_to(piece.data(), key.data(), sealed.data(), as_bytes(ad), ByteView(sealed).subspan(kAeadNonceBytes))) {
      open_errors[i] = "чанк не расшифровывается (ключ не тот или данные повреждены)";
      return mark_failed(stop, i);
    }
    // Opening goes on after a failed write, so that a damaged chunk is still found and reported
    // first.
    if (!sealing.load()) return secure_zero(piece.data(), piece.size());
    try {
      // Opened at chunk_start + i but sealed at i, the numbering of seal_file_chunks, so the new
      // ids belong in an entry with chunk_start 0.
      seal_piece(fresh, new_key.data(), pack_id, entry.id, i, piece);
      // The buffer is thread_local and outlives this step, so the plaintext is wiped as soon as it
      // is sealed; the catch below does the same when sealing throws.
      secure_zero(piece.data(), piece.size());
      std::string fresh_id = sha256_hex(fresh);
      auto f = begin_cache_file(cache_dir / fresh_id, as_text(fresh));
      if (!f) {
        seal_errors[i] = f.error();
        sealing.store(false);
      } else {
        written[i] = std::move(fresh_id);
        flusher.push(i, std::move(*f));
      }
    } catch (const std::exception& e) {
      secure_zero(piece.data(), piece.size());
      seal_errors[i] = e.what();
      sealing.store(false);
    }
  });
  flusher.close();
  for (std::size_t i = 0; i < n; ++i) {
    // Only a chunk whose file was finished moves from `written` to `ids`, so the cleanup below
    // unlinks new chunks and never the old ones.
    if (!flusher.result(i))
      seal_errors[i] = flusher.result(i).error();
    else if (!written[i].empty())
      ids[i] = std::move(written[i]);
  }
  std::optional<std::string> failure;
  for (std::size_t i = 0; i < n && !failure; ++i)
    if (open_errors[i]) failure = *open_errors[i];
  for (std::size_t i = 0; i < n && !failure; ++i)
    if (seal_errors[i]) failure = *seal_errors[i];
  if (failure) {
    for (const auto& id : ids)
      if (!id.empty()) ::unlink((cache_dir / id).c_str());
    return err(*failure);
  }
  // The old chunk files are not deleted here, so the old entry can still be opened after this
  // returns.
  sync_dir(cache_dir);
  return Out(std::move(ids));
}

Result<Bytes> assemble_pack_file(const std::filesystem::path& data_dir, const FileEntry& entry) {
  auto m = pack_manifest_from_file(data_dir);
  return open_entry_chunks(chunk_cache_dir(data_dir), m ? m->id : std::string(), entry, true);
}

}  // namespace tw
