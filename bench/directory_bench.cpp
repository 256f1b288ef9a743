// Directory search on 100,000 indexed cards: one, two and three terms with filters, through
// search_directory and, for comparison, the same statement stepped directly.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "cards/index.hpp"
#include "cards/search.hpp"
#include "db/open.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;
using namespace tw;

namespace {

const char* kRoles[] = {"разработчик", "инженер", "бухгалтер", "сварщик", "менеджер", "дизайнер", "аналитик",
                        "водитель", "учитель", "врач", "юрист", "тестировщик", "администратор", "повар", "электрик"};
const char* kSkills[] = {"python", "go", "kubernetes", "terraform", "1с", "excel", "autocad", "sql", "react",
                         "linux", "docker", "java", "figma", "продажи", "логистика", "ёлочные игрушки"};
const char* kCities[] = {"Москва", "Санкт-Петербург", "Казань", "Новосибирск", "Екатеринбург", "Самара", "Пермь"};
const char* kWords[] = {"опыт", "работы", "команда", "проекты", "ответственность", "быстро", "учусь", "знаю",
                        "умею", "сопровождение", "внедрение", "поддержка", "клиенты", "отчётность", "качество"};

struct Index {
  fs::path dir;
  Db db;
  Index() {
    std::string tmpl = (fs::temp_directory_path() / "tw-dir-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto d = db_open(dir / "tarnwick.db");
    if (!d || !migrate_schema(*d)) std::abort();
    db = std::move(*d);
    std::mt19937 rng(42);
    auto pick = [&](auto& arr) { return std::string(arr[rng() % std::size(arr)]); };
    const int64_t now = unix_now();
    if (!db.exec("BEGIN")) std::abort();
    for (int i = 0; i < 100000; ++i) {
      DirectoryCard c;
      char key[65];
      std::snprintf(key, sizeof key, "%064x", i);
      c.pubkey = key;
      c.npub = "npub";
      c.side = (i % 5 == 0) ? "employer" : "worker";
      c.headline = pick(kRoles) + " " + pick(kSkills);
      std::string about;
      for (int w = 0; w < 25; ++w) about += pick(kWords) + " ";
      c.about = c.search_about = about + pick(kSkills);
      c.roles = pick(kRoles) + ", " + pick(kRoles);
      c.skills = pick(kSkills) + ", " + pick(kSkills) + ", " + pick(kSkills);
      c.location = pick(kCities);
      c.remote = (rng() % 3 == 0) ? 1 : 0;
      c.salary = std::to_string(100 + rng() % 300) + "k";
      c.event_id = key;
      c.created_at = now - static_cast<int64_t>(rng() % 5000000);
      c.first_seen_at = c.created_at;
      c.updated_at = "2026-01-01T00:00:00+00:00";
      if (!store_directory_card(db, c)) std::abort();
    }
    if (!db.exec("UPDATE profiles SET rating = (rowid % 50) / 10.0, rating_count = rowid % 4")) std::abort();
    if (!db.exec("COMMIT")) std::abort();
  }
  ~Index() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Index& index() {
  static Index idx;
  return idx;
}

SearchQuery query_for(int terms) {
  SearchQuery q;
  const char* texts[] = {"", "разработчик", "инженер kubernetes", "разработчик python москва"};
  q.query = texts[terms];
  q.side = "worker";
  q.limit = 50;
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
      return s[static_cast<std::size_t>(0.95 * (s.size() - 1))];
    })->Repetitions(20)->ReportAggregatesOnly(true);

// The main statement alone, stepped without building hits: the floor of the search.
void BM_SearchSqlOnly(benchmark::State& state) {
  Index& idx = index();
  SearchQuery q = query_for(static_cast<int>(state.range(0)));
  const std::string m = build_fts_match(q.query);
  std::string sql =
      "SELECT p.pubkey, p.npub, p.did, p.headline, p.about, p.roles, p.skills, p.location, p.remote, p.salary, "
      "p.created_at, p.relay, p.event_id, p.verified, p.picture, p.side, p.rating, p.rating_count, p.first_seen_at, "
      "(CASE WHEN p.rating_count = 0 AND (?1 - p.first_seen_at) BETWEEN 86400 AND 604800 THEN 0.6 ELSE 0 END + 0.5 * "
      "(p.rating / 5.0)) AS quality, bm25(profiles_fts) AS rank FROM profiles_fts JOIN profiles p ON p.rowid = "
      "profiles_fts.rowid WHERE profiles_fts MATCH ?2 AND p.pubkey NOT IN (SELECT pubkey FROM search_hidden WHERE "
      "until = 0 OR until > ?1) AND p.side = 'worker'";
  if (q.remote_only) sql += " AND p.remote = 1";
  if (!q.location.empty()) sql += " AND p.location LIKE '%" + q.location + "%'";
  sql += " ORDER BY quality DESC, rank, p.created_at DESC LIMIT 50";
  for (auto _ : state) {
    auto st = idx.db.prepare(sql);
    if (!st) state.SkipWithError(st.error().c_str());
    st->bind(1, unix_now()).bind(2, m);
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

}  // namespace
