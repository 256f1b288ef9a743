#include "files/chunks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <optional>
#include <thread>

#include "crypto/aead.hpp"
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
  std::size_t cur = stop.load();
  while (i < cur && !stop.compare_exchange_weak(cur, i)) {
  }
}

void sync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Reads exactly `want` bytes of a chunk file into `out`.
Status read_chunk_file(const std::filesystem::path& path, std::string_view id, std::size_t want, Bytes& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errf("чанк {} не найден в кэше: {}", id, errno_text(errno));
  out.resize(want);
  std::size_t off = 0;
  for (;;) {
    // One byte more than expected shows a file that changed size since it was measured.
    uint8_t extra;
    ssize_t r = off < want ? ::read(fd, out.data() + off, want - off) : ::read(fd, &extra, 1);
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return errf("чанк {} не найден в кэше: {}", id, errno_text(e));
    }
    if (r == 0 || off >= want) {
      ::close(fd);
      if (off != want || r != 0) return errf("чанк {} не сходится по адресу (повреждён кэш)", id);
      return ok_status();
    }
    off += static_cast<std::size_t>(r);
  }
}

}  // namespace

std::filesystem::path chunk_cache_dir(const std::filesystem::path& data_dir) { return data_dir / "pack-files"; }

std::string chunk_ad(std::string_view pack_id, std::string_view file_id, uint64_t index) {
  return fmt::format("pack:v1:{}:file:{}:chunk:{}", pack_id, file_id, index);
}

Bytes encrypt_chunk(const uint8_t* key, std::string_view pack_id, std::string_view file_id, uint64_t index,
                    ByteView piece) {
  Bytes out(piece.size() + kChunkOverhead);
  random_bytes(out.data(), kAeadNonceBytes);
  std::string ad = chunk_ad(pack_id, file_id, index);
  if (!aead_seal_to(out.data() + kAeadNonceBytes, key, out.data(), as_bytes(ad), piece))
    throw std::runtime_error("XChaCha20-Poly1305 шифрование не падает");
  return out;
}

Result<Bytes> decrypt_chunk(const uint8_t* key, std::string_view pack_id, std::string_view file_id, uint64_t index,
                            ByteView sealed) {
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
  const std::size_t n = plain.empty() ? 0 : (plain.size() - 1) / c + 1;
  std::vector<std::string> ids(n);
  std::vector<std::optional<std::string>> errors(n);
  std::atomic<std::size_t> stop{n};
  parallel_indexes(n, stop, [&](std::size_t i) {
    std::size_t start = i * c;
    ByteView piece = plain.subspan(start, std::min(c, plain.size() - start));
    try {
      Bytes sealed = encrypt_chunk(file_key.data(), pack_id, file_id, i, piece);
      ids[i] = sha256_hex(sealed);
      auto w = write_cache_file(cache_dir / ids[i],
                                std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size()), true);
      if (!w) {
        errors[i] = w.error();
        mark_failed(stop, i);
      }
    } catch (const std::exception& e) {
      errors[i] = e.what();
      mark_failed(stop, i);
    }
  });
  for (std::size_t i = 0; i < n; ++i)
    if (errors[i]) return err(*errors[i]);
  if (n > 0) sync_dir(cache_dir);
  return ids;
}

Result<Bytes> open_entry_chunks(const std::filesystem::path& cache_dir, std::string_view pack_id,
                                const FileEntry& entry, bool verify) {
  TW_TRY(Secret32 key, decode_file_key(entry.key));
  const std::size_t n = entry.chunks.size();
  // Sizes first: ids are checked before any path is built, and each piece gets its place.
  std::vector<std::size_t> sealed_size(n), offset(n + 1, 0);
  std::optional<std::string> early;
  std::size_t usable = n;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& id = entry.chunks[i];
    if (!is_lower_hex64(id)) {
      early = fmt::format("чанк {} не сходится по адресу (повреждён кэш)", id);
      usable = i;
      break;
    }
    struct stat st {};
    int e = ::stat((cache_dir / id).c_str(), &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EISDIR);
    if (e != 0) {
      early = fmt::format("чанк {} не найден в кэше: {}", id, errno_text(e));
      usable = i;
      break;
    }
    sealed_size[i] = static_cast<std::size_t>(st.st_size);
    std::size_t piece = sealed_size[i] >= kChunkOverhead ? sealed_size[i] - kChunkOverhead : 0;
    offset[i + 1] = offset[i] + piece;
  }
  Bytes out(offset[usable]);
  std::vector<std::optional<std::string>> errors(usable);
  std::atomic<std::size_t> stop{usable};
  parallel_indexes(usable, stop, [&](std::size_t i) {
    const std::string& id = entry.chunks[i];
    Bytes sealed;
    auto fail = [&](std::string m) {
      errors[i] = std::move(m);
      mark_failed(stop, i);
    };
    auto r = read_chunk_file(cache_dir / id, id, sealed_size[i], sealed);
    if (!r) return fail(r.error());
    if (verify && sha256_hex(sealed) != id) return fail(fmt::format("чанк {} не сходится по адресу (повреждён кэш)", id));
    if (sealed.size() < kChunkOverhead) return fail("чанк повреждён (слишком короткий)");
    std::string ad = chunk_ad(pack_id, entry.id, entry.chunk_start + i);
    if (!aead_open_to(out.data() + offset[i], key.data(), sealed.data(), as_bytes(ad),
                      ByteView(sealed).subspan(kAeadNonceBytes)))
      return fail("чанк не расшифровывается (ключ не тот или данные повреждены)");
  });
  for (std::size_t i = 0; i < usable; ++i)
    if (errors[i]) {
      secure_zero(out.data(), out.size());
      return err(*errors[i]);
    }
  if (early) return err(*early);
  if (verify && sha256_hex(out) != entry.sha256) {
    secure_zero(out.data(), out.size());
    return err("sha256 расшифрованного файла не сходится");
  }
  return out;
}

Result<Bytes> assemble_pack_file(const std::filesystem::path& data_dir, const FileEntry& entry) {
  auto m = pack_manifest_from_file(data_dir);
  return open_entry_chunks(chunk_cache_dir(data_dir), m ? m->id : std::string(), entry, true);
}

}  // namespace tw
