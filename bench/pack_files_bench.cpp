// Sealing and opening a 100 MiB pack file: seal_file_chunks, assemble_pack_file and the file
// rotation, with the peak resident memory of each (VmHWM after resetting it). OpenSSL's
// ChaCha20-Poly1305 and SHA-256 rates print beside them from bench/pack_files.sh.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "crypto/aead.hpp"
#include "db/open.hpp"
#include "files/chunks.hpp"
#include "files/pack_files.hpp"
#include "pack/ops.hpp"

namespace fs = std::filesystem;
using namespace tw;

namespace {
// Measures the throughput and peak memory of sealing, assembling and rotating one file of 100 *
// 1,048,576 = 104,857,600 bytes. Each benchmark builds a PackScratch with its own database,
// identity and saved pack, then prepares its input. It calls reset_peak just before the loop and
// peak_mib after it, so the memory figure leaves out earlier peaks. The peak belongs to the whole
// process, so buffers still held from the preparation count too.
constexpr std::size_t kFileBytes = 100u << 20;

struct PackScratch {
  fs::path dir;
  Db db;
  Secret32 identity;
  std::string pack_id;
  PackScratch() {
    std::string tmpl = (fs::temp_directory_path() / "tw-bench-pack-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto opened = db_open(dir / "tarnwick.db");
    if (!opened || !migrate_schema(*opened)) std::abort();
    db = std::move(*opened);
    // The identity has to be filled before save_pack uses it.
    random_bytes(identity.data(), 32);
    auto m = save_pack(db, dir, identity, {{"summary", "bench"}});
    if (!m) std::abort();
    pack_id = m->id;
    // The benchmarks that call seal_file_chunks directly pass this folder as the destination, so
    // it is made ready here.
    fs::create_directories(chunk_cache_dir(dir));
  }
  ~PackScratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::string plain_bytes() {
  std::string s(kFileBytes, '\0');
  random_bytes(s.data(), s.size());
  return s;
}

// On Linux, writing 5 sets the peak back to the memory resident now, not to zero.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
// The kernel gives the value in kB: a line with 204800 kB returns 200. stod skips the blanks
// before the number and stops at the unit. Without such a line the result is 0.
double peak_mib() {
  std::ifstream st("/proc/self/status");
  std::string line;
  while (std::getline(st, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}
}  // namespace

static void BM_SealFileChunks100MiB(benchmark::State& state) {
  PackScratch s;
  // The plaintext stays alive through the loop, so its 100 MiB are part of the reported peak.
  std::string plain = plain_bytes();
  Secret32 key;
  random_bytes(key.data(), 32);
  reset_peak();
  for (auto _ : state) {
    auto ids = seal_file_chunks(key, s.pack_id, "f0123456789abcdef", as_bytes(plain), kChunkSize, chunk_cache_dir(s.dir));
    if (!ids) state.SkipWithError(ids.error().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  state.counters["peakMiB"] = peak_mib();
}
// A fixed iteration count avoids trial runs to find one, which would repeat the costly
// preparation.
BENCHMARK(BM_SealFileChunks100MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

static void BM_AssemblePackFile100MiB(benchmark::State& state) {
  PackScratch s;
  FileEntry entry;
  {
    // The inner scope frees the plaintext before the peak is reset, so the figure does not include
    // it.
    std::string plain = plain_bytes();
    Secret32 key;
    random_bytes(key.data(), 32);
    // The id, chunk size and key recorded in the entry must be those used for sealing, or the
    // chunks will not open.
    entry.id = "f0123456789abcdef";
    entry.size = plain.size();
    entry.sha256 = sha256_hex(plain);
    entry.chunk_size = kChunkSize;
    entry.key = base64_encode(key.view());
    entry.chunks = *seal_file_chunks(key, s.pack_id, entry.id, as_bytes(plain), kChunkSize, chunk_cache_dir(s.dir));
  }
  reset_peak();
  for (auto _ : state) {
    auto out = assemble_pack_file(s.dir, entry);
    if (!out) state.SkipWithError(out.error().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  state.counters["peakMiB"] = peak_mib();
}
BENCHMARK(BM_AssemblePackFile100MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Open, re-seal under a new key, save the index and delete the old chunks.
static void BM_RotatePackFiles100MiB(benchmark::State& state) {
  PackScratch s;
  {
    std::string plain = plain_bytes();
    // The temporary stream is flushed and closed at the end of this statement, before
    // add_pack_file reads the file.
    std::ofstream(s.dir / "big.bin", std::ios::binary) << plain;
  }
  auto e = add_pack_file(s.db, s.dir, s.identity, s.dir / "big.bin", std::nullopt, std::nullopt, FileLimits{}, "file");
  if (!e) state.SkipWithError(e.error().c_str());
  reset_peak();
  for (auto _ : state) {
    // Each rotation starts from the state the previous one left in the same database and folder.
    auto r = rotate_pack_files(s.db, s.dir, s.identity);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  state.counters["peakMiB"] = peak_mib();
}
BENCHMARK(BM_RotatePackFiles100MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
