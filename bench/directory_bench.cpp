// Directory search on 100,000 indexed cards: one, two and three terms with filters, through
// search_directory, its statement stepped directly, and the plain ranking statement before the cut.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "../tests/support/directory_generator.hpp"
#include "../tests/support/directory_reference.hpp"
#include "cards/search.hpp"
#include "db/open.hpp"
#include "db/topk.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;
using namespace tw;

namespace {

// Compares three ways of running the same directory queries over one shared card database. The
// first call of index() opens or generates that database, before the caller's timed loop starts,
// and later benchmarks reuse it. query_for turns the benchmark argument into a query, so equal
// arguments can be compared across the three. A temporary database is deleted at exit, while one
// named by the environment is left in place.
struct Index {
  fs::path dir;
  Db db;
  bool kept = false;
  Index() {
    // TW_BENCH_DIRECTORY_DB names a database kept between runs (generated once when missing).
    const char* keep = std::getenv("TW_BENCH_DIRECTORY_DB");
    fs::path file;
    bool fresh = true;
    // An empty variable counts as unset and leads to the temporary database.
    if (keep && *keep) {
      kept = true;
      file = keep;
      // This must be asked before db_open, which may create the file and make a missing database
      // look like an existing one.
      fresh = !fs::exists(file);
    } else {
      std::string tmpl = (fs::temp_directory_path() / "tw-dir-bench-XXXXXX").string();
      dir = ::mkdtemp(tmpl.data());
      file = dir / "tarnwick.db";
    }
    auto d = db_open(file);
    if (!d || !migrate_schema(*d)) std::abort();
    db = std::move(*d);
    // A kept file that already exists is used as it is, with the cards and times of the run that
    // generated it.
    if (fresh && !twtest::generate_directory(db, 100000, unix_now(), true)) std::abort();
  }
  ~Index() {
    if (kept) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The function-local static is built on first use, so a run whose filter picks none of these
// benchmarks does not pay for the cards.
Index& index() {
  static Index idx;
  return idx;
}

SearchQuery query_for(int terms) {
  SearchQuery q;
  // Slot 0 is a filler that lets the term count index the array directly; terms must stay within 0
  // to 3.
  const char* texts[] = {"", "разработчик", "инженер kubernetes", "разработчик python москва"};
  q.query = texts[terms];
  q.side = "worker";
  q.limit = 50;
  // Filters add up with the terms: 1 has only the side, 2 adds remote_only, and 3 has remote_only
  // and the location prefix.
  if (terms >= 2) q.remote_only = true;
  if (terms == 3) q.location = "Моск";
  return q;
}

void BM_Search(benchmark::State& state) {
  Index& idx = index();
  SearchQuery q = query_for(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto hits = search_directory(idx.db, q);
    if (!hits) state.SkipWithError(hits.error().c_str());
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_Search)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->ComputeStatistics(
    "p95", [](const std::vector<double>& v) {
      auto s = v;
      std::sort(s.begin(), s.end());
      // The index is rounded down: with 20 repetitions 0.95 * 19 = 18.05 gives 18, the second
      // largest value.
      return s[static_cast<std::size_t>(0.95 * (s.size() - 1))];
    })->Repetitions(20)->ReportAggregatesOnly(true);

// The main statement of the search alone, stepped without building hits: the floor of the search.
void BM_SearchSqlOnly(benchmark::State& state) {
  Index& idx = index();
  SearchQuery q = query_for(static_cast<int>(state.range(0)));
  const std::string m = build_fts_match(q.query);
  for (auto _ : state) {
    // Building and preparing the statement are inside the timed loop; only the match text is made
    // once beforehand.
    DirectoryStatement ds = build_directory_statement(m, q, unix_now());
    auto st = idx.db.prepare(ds.sql);
    if (!st) state.SkipWithError(st.error().c_str());
    bind_directory_params(*st, ds.params);
    // The statement receives the address of this object, so it has to outlive the stepping below.
    // Each iteration starts with a new one.
    TopK cut(ds.page);
    bind_topk(*st, ds.topk_param, &cut);
    int n = 0;
    while (*st->step()) ++n;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_SearchSqlOnly)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->ComputeStatistics(
    "p95", [](const std::vector<double>& v) {
      auto s = v;
      std::sort(s.begin(), s.end());
      return s[static_cast<std::size_t>(0.95 * (s.size() - 1))];
    })->Repetitions(20)->ReportAggregatesOnly(true);

// The plain ranking statement (every match ranked with bm25 and sorted), for comparison.
void BM_SearchPlainStatement(benchmark::State& state) {
  Index& idx = index();
  SearchQuery q = query_for(static_cast<int>(state.range(0)));
  const std::string m = build_fts_match(q.query);
  for (auto _ : state) {
    // Uses the same match text and query as the benchmark above, but binds no TopK object, so the
    // gap between the two shows what the cut saves.
    auto [sql, params] = twtest::reference_statement(m, q, unix_now());
    auto st = idx.db.prepare(sql);
    if (!st) state.SkipWithError(st.error().c_str());
    twtest::bind_values(*st, params);
    int n = 0;
    while (*st->step()) ++n;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_SearchPlainStatement)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->ComputeStatistics(
    "p95", [](const std::vector<double>& v) {
      auto s = v;
      std::sort(s.begin(), s.end());
      return s[static_cast<std::size_t>(0.95 * (s.size() - 1))];
    })->Repetitions(20)->ReportAggregatesOnly(true);

}  // namespace
