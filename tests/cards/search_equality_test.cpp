// search_directory against the plain ranking statement on a generated directory: the same
// hits, members and order for a table of queries. TW_SEARCH_EQUALITY_CARDS sets the size.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../support/directory_fixture.hpp"
#include "../support/directory_generator.hpp"
#include "../support/directory_reference.hpp"

using namespace tw;
using namespace twtest;

namespace {

// One fixed clock goes to the generator, the reference and the search, so expiry and age effects
// are the same in every run.
constexpr int64_t kNow = 1'800'000'000;

int card_count() {
  if (const char* env = std::getenv("TW_SEARCH_EQUALITY_CARDS")) return std::atoi(env);
  return 3000;
}

// One JSON line per hit, in page order: a difference in any serialized field or in the order makes
// the texts differ, and the failure shows where.
std::string dump(const std::vector<SearchHit>& hits) {
  std::string out;
  for (const auto& h : hits) out += to_json(h).dump() + "\n";
  return out;
}

}  // namespace

// Every text is combined with every filter, and the search has to give exactly the page that the
// plain statement gives.
TEST(SearchEquality, SameHitsAsThePlainStatement) {
  Db db = memory_db();
  const int n = card_count();
  ASSERT_TRUE(generate_directory(db, n, kNow, true));

  // The texts cover no terms at all, one word, a prefix, the letter ё, several words that may only
  // match in part, unknown words, and input too short to form a term.
  const char* texts[] = {"",
                         "разработчик",
                         "python",
                         "разраб",
                         "ёлочные",
                         "инженер kubernetes",
                         "опыт работы",
                         "разработчик python москва",
                         "Kubernetes Terraform",
                         "сварщик figma учусь",
                         "разработчик несуществующее",
                         "несуществующее слово",
                         "a b -"};
  struct Filter {
    const char* name;
    SearchQuery q;
  };
  std::vector<Filter> filters;
  // Each filter starts from the default query with limit 50. The setter runs after that
  // assignment, which lets the limit cases override it.
  auto add = [&](const char* name, auto set) {
    SearchQuery q;
    q.limit = 50;
    set(q);
    filters.push_back({name, q});
  };
  add("plain", [](SearchQuery&) {});
  add("worker", [](SearchQuery& q) { q.side = "worker"; });
  add("employer+remote", [](SearchQuery& q) {
    q.side = " employer ";
    q.remote_only = true;
  });
  add("any side, location", [](SearchQuery& q) {
    q.side = "any";
    q.location = " Моск ";
  });
  add("remote, location, worker", [](SearchQuery& q) {
    q.side = "worker";
    q.remote_only = true;
    q.location = "Казань";
  });
  // The underscore stands for any one character in an SQL LIKE pattern, so both sides must treat
  // it the same way.
  add("location wildcard", [](SearchQuery& q) { q.location = "С_мара"; });
  add("qualified", [](SearchQuery& q) { q.qualified_only = true; });
  add("trusted", [](SearchQuery& q) { q.trusted_issuers_only = true; });
  add("qualification text", [](SearchQuery& q) { q.qualification = "python сертификат"; });
  add("qualification one char", [](SearchQuery& q) { q.qualification = "x"; });
  add("limit 1", [](SearchQuery& q) { q.limit = 1; });
  add("limit 0", [](SearchQuery& q) { q.limit = 0; });
  add("limit 1000", [](SearchQuery& q) { q.limit = 1000; });
  add("hidden author by key", [](SearchQuery& q) {
    q.pubkey = generated_key(3);
    // The key is upper-cased to show that case does not matter. The cast to unsigned char is
    // needed because toupper is undefined for negative values.
    for (auto& c : *q.pubkey) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  });
  add("side Any", [](SearchQuery& q) { q.side = "Any"; });

  std::size_t nonempty = 0;
  for (const char* text : texts) {
    for (const auto& f : filters) {
      // The filter is copied before the text is set, so one round cannot affect the next.
      SearchQuery q = f.q;
      q.query = text;
      auto want = reference_search(db, q, kNow);
      ASSERT_TRUE(want) << want.error();
      auto got = search_directory_at(db, q, kNow);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(dump(*got), dump(*want)) << "query «" << text << "», " << f.name;
      if (!want->empty()) ++nonempty;
    }
  }
  // The table must exercise real pages, not only empty results.
  EXPECT_GT(nonempty, std::size(texts) * filters.size() / 2);
}
