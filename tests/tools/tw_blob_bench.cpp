// Puts every file of a folder (named by the SHA-256 of its bytes) into a store with the upload
// pool (each worker reading its chunk from disk) and prints one JSON line: chunks, bytes,
// seconds of the pool, failures, peak RSS.
//   tw_blob_bench --chunks DIR --workers N [--rate KBPS] --kind local --dir OUT
//   tw_blob_bench ... --kind http --base URL [--token T]
//   tw_blob_bench ... --kind s3 --endpoint URL --bucket B --access-key A --secret-key S [--region R]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "files/blob_config.hpp"
#include "files/blob_store.hpp"
#include "files/transfer.hpp"
#include "util/fs.hpp"

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (!k.starts_with("--")) {
      std::fprintf(stderr, "bad argument %s\n", argv[i]);
      return 2;
    }
    opt[k.substr(2)] = argv[i + 1];
  }
  auto get = [&](const char* k) { return opt.count(k) ? opt[k] : std::string(); };
  tw::BlobConfig c = tw::default_blob_config();
  c.kind = get("kind");
  c.dir = get("dir");
  c.base = get("base");
  c.endpoint = get("endpoint");
  c.bucket = get("bucket");
  c.access_key = get("access-key");
  c.prefix = opt.count("prefix") ? opt["prefix"] : c.prefix;
  if (opt.count("region")) c.region = opt["region"];
  tw::Secrets secrets(get("secret-key"), get("token"));
  auto store = tw::open_blob_store(c, secrets);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().c_str());
    return 1;
  }
  if (auto e = (*store)->ensure(); !e) {
    std::fprintf(stderr, "%s\n", e.error().c_str());
    return 1;
  }
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(get("chunks"))) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<tw::UploadJob> jobs;
  uint64_t bytes = 0;
  // The workers read each chunk as they send it, as the upload of a pack does.
  for (const auto& p : files) {
    bytes += std::filesystem::file_size(p);
    jobs.push_back(tw::UploadJob{p.filename().string(), std::string(), p});
  }
  const uint64_t workers = std::stoull(get("workers").empty() ? "4" : get("workers"));
  const uint64_t kbps = std::stoull(get("rate").empty() ? "0" : get("rate"));
  const std::size_t n = jobs.size();
  tw::RateLimiter limiter(kbps);
  const auto t0 = std::chrono::steady_clock::now();
  auto outcomes = tw::run_upload_workers(workers, std::move(jobs), **store, limiter);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::size_t failed = 0;
  std::string first;
  for (const auto& o : outcomes)
    if (!o.result && failed++ == 0) first = o.result.error();
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("{\"chunks\":%zu,\"bytes\":%llu,\"secs\":%.4f,\"failed\":%zu,\"maxRssKb\":%ld}\n", n,
              static_cast<unsigned long long>(bytes), secs, failed, ru.ru_maxrss);
  if (failed) std::fprintf(stderr, "first failure: %s\n", first.c_str());
  return failed ? 1 : 0;
}
