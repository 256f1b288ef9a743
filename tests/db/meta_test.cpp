#include <gtest/gtest.h>

#include "db/meta.hpp"
#include "db/open.hpp"

using namespace tw;

namespace {
Db memory_db() {
  auto db = db_open(":memory:");
  EXPECT_TRUE(db);
  EXPECT_TRUE(migrate_schema(*db));
  return std::move(*db);
}
}  // namespace

TEST(Meta, SetReplacesAndKeepsOneRow) {
  Db db = memory_db();
  EXPECT_FALSE(meta_get(db, "k"));
  ASSERT_TRUE(meta_set(db, "k", "1"));
  ASSERT_TRUE(meta_set(db, "k", "два"));
  EXPECT_EQ(meta_get(db, "k"), "два");
  auto st = db.prepare("SELECT COUNT(*) FROM meta WHERE key = 'k'");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->i64(0), 1);
}

TEST(Meta, ReadsNeverFail) {
  Db db = memory_db();
  ASSERT_TRUE(db.exec("DROP TABLE meta"));
  EXPECT_FALSE(meta_get(db, "theme"));
  EXPECT_FALSE(meta_get_nonempty(db, "theme"));
  EXPECT_FALSE(pow_bits_get(db));
  auto w = meta_set(db, "k", "v");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "no such table: meta");
}

TEST(Meta, NonemptyKeepsSurroundingBlanks) {
  Db db = memory_db();
  ASSERT_TRUE(meta_set(db, "a", "   \t "));
  ASSERT_TRUE(meta_set(db, "b", "  x "));
  EXPECT_FALSE(meta_get_nonempty(db, "a"));
  EXPECT_EQ(meta_get_nonempty(db, "b"), "  x ");
  EXPECT_FALSE(meta_get_nonempty(db, "missing"));
}

TEST(Meta, PowBits) {
  Db db = memory_db();
  const std::pair<const char*, std::optional<uint32_t>> cases[] = {
      {"20", 20u},          {" +7 \n", 7u},        {"0", 0u},      {"4294967295", 4294967295u},
      {"4294967296", {}},   {"99999999999999999999", {}}, {"-1", {}}, {"12abc", {}},
      {"+", {}},            {"", {}},              {"1 2", {}},    {"+-3", {}},
  };
  EXPECT_FALSE(pow_bits_get(db));
  for (const auto& [text, want] : cases) {
    ASSERT_TRUE(meta_set(db, "pow_bits", text));
    EXPECT_EQ(pow_bits_get(db), want) << "'" << text << "'";
  }
}
