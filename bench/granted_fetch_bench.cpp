// Download pool of the granted-file fetch: 100 MiB of sealed chunks (400 × 256 KiB) from a
// loopback HTTP store with 1, 4 and 16 workers, each chunk checked against its id and written
// to a fresh cache and dropped (the fetch then opens the files from the cache); peak memory
// beside it. bench/granted_fetch.sh starts the store and gives its address in
// TW_BENCH_CHUNK_BASE and the chunk ids in TW_BENCH_CHUNK_IDS (a file, one id a line); it runs
// curl --parallel over the same links beside it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "exchange/granted_fetch.hpp"
#include "files/blob_store.hpp"

namespace fs = std::filesystem;
using namespace tw;

namespace {

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_mib() {
  std::ifstream st("/proc/self/status");
  std::string line;
  while (std::getline(st, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

void BM_GrantedDownload100MiB(benchmark::State& state) {
  const char* base = std::getenv("TW_BENCH_CHUNK_BASE");
  const char* ids_file = std::getenv("TW_BENCH_CHUNK_IDS");
  if (!base || !ids_file) {
    state.SkipWithError("run through bench/granted_fetch.sh (needs a loopback store)");
    return;
  }
  std::vector<std::string> ids;
  std::ifstream in(ids_file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) ids.push_back(line);
  HttpPinStore store(base, "", "", StoreLimits{});
  FileIndex index;
  RateLimiter limiter(0);
  const fs::path cache = fs::temp_directory_path() / "tw-bench-fetch-cache";
  uint64_t bytes = 0;
  reset_peak();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(cache);
    std::vector<DownloadJob> jobs;
    for (std::size_t i = 0; i < ids.size(); ++i) jobs.push_back({0, i, ids[i]});
    DownloadContext ctx;
    ctx.cache_dir = cache;
    ctx.index = &index;
    ctx.limiter = &limiter;
    ctx.store = &store;
    state.ResumeTiming();
    auto out = run_download_workers(static_cast<uint64_t>(state.range(0)), std::move(jobs), ctx, false);
    for (const auto& o : out) {
      if (!o.result) {
        state.SkipWithError(o.result.error().c_str());
        return;
      }
      bytes += o.bytes;
    }
  }
  fs::remove_all(cache);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["peakMiB"] = peak_mib();
}
BENCHMARK(BM_GrantedDownload100MiB)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
