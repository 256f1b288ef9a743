// Database start-up and settings costs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "actions/settings.hpp"
#include "db/meta.hpp"
#include "db/open.hpp"

namespace fs = std::filesystem;
using namespace tw;

namespace {
// Times database opening, migration, single settings writes, preference loading and role parsing.
// Scratch gives a benchmark its own temporary directory holding a migrated and seeded database,
// and deletes it when the function returns. It is built before the timed loop, so its cost stays
// out of the result.
struct Scratch {
  fs::path dir;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "tw-bench-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs the writable buffer of a
    // non-const string.
    dir = ::mkdtemp(tmpl.data());
    auto db = db_open(dir / "tarnwick.db");
    if (!db || !migrate_schema(*db) || !seed_defaults(*db)) std::abort();
  }
  ~Scratch() {
    // The error_code overload reports failure without throwing, as an exception leaving a
    // destructor would end the process.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};
}  // namespace

// What every start-up pays on an up-to-date database.
static void BM_OpenMigratedDatabase(benchmark::State& state) {
  Scratch s;
  for (auto _ : state) {
    auto db = db_open(s.dir / "tarnwick.db");
    if (!db || !migrate_schema(*db) || !seed_defaults(*db)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(db);
  }
}
BENCHMARK(BM_OpenMigratedDatabase)->Unit(benchmark::kMicrosecond);

// A whole migration of a new file, steps 1 to 16 and seeds.
static void BM_MigrateNewDatabase(benchmark::State& state) {
  Scratch s;
  int n = 0;
  for (auto _ : state) {
    // The counter gives each iteration a path not used before; reusing one would time an
    // up-to-date database instead.
    const fs::path p = s.dir / ("new-" + std::to_string(n++) + ".db");
    auto db = db_open(p);
    if (!db || !migrate_schema(*db) || !seed_defaults(*db)) state.SkipWithError("migrate failed");
  }
}
BENCHMARK(BM_MigrateNewDatabase)->Unit(benchmark::kMillisecond);

static void BM_MetaSet(benchmark::State& state) {
  Scratch s;
  auto db = db_open(s.dir / "tarnwick.db");
  int i = 0;
  for (auto _ : state) {
    // The key stays the same while the value changes, so no write repeats the text before it.
    if (!meta_set(*db, "bench_key", std::to_string(i++))) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_MetaSet)->Unit(benchmark::kMicrosecond);

static void BM_UiPrefsLoad(benchmark::State& state) {
  Scratch s;
  auto db = db_open(s.dir / "tarnwick.db");
  for (auto _ : state) benchmark::DoNotOptimize(ui_prefs_load(*db, s.dir));
}
BENCHMARK(BM_UiPrefsLoad)->Unit(benchmark::kMicrosecond);

static void BM_ParseRole(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_role("  Работодатель "));
}
BENCHMARK(BM_ParseRole);
