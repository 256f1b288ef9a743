#include "db/topk.hpp"

#include <gtest/gtest.h>

#include "db/open.hpp"

// A value is refused only when k kept values are all strictly greater: ties with the k-th stay.
TEST(TopK, RefusesOnlyWhatCannotReachThePage) {
  struct Case {
    std::size_t k;
    std::vector<double> in;
    std::vector<bool> kept;
  } cases[] = {
      {0, {1, 2}, {false, false}},
      {2, {1, 1, 1, 0.5, 2, 1, 0.9, 3, 1}, {true, true, true, false, true, true, false, true, false}},
      {1, {5, 4, 5, 6, 5}, {true, false, true, true, false}},
  };
  for (const auto& c : cases) {
    tw::TopK t(c.k);
    for (std::size_t i = 0; i < c.in.size(); ++i) EXPECT_EQ(t.keep(c.in[i]), c.kept[i]) << c.k << " / " << i;
  }
}

TEST(TopK, AsSqlFunction) {
  auto db = tw::db_open(":memory:");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t(v); INSERT INTO t VALUES (3), (1.5), ('x'), (NULL), (4), (2), (4);"));
  auto st = db->prepare("SELECT v FROM t WHERE tw_topk(?1, v) ORDER BY v DESC LIMIT 2");
  ASSERT_TRUE(st);
  tw::TopK cut(2);
  tw::bind_topk(*st, 1, &cut);
  std::vector<std::string> got;
  while (*st->step()) got.push_back(st->text(0));
  EXPECT_EQ(got, (std::vector<std::string>{"x", "4"}));  // text sorts above numbers and is never cut

  // Without its state the function is an error, not a silent pass.
  auto bare = db->prepare("SELECT tw_topk(NULL, 1)");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->step());
}
