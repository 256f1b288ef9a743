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

TEST(Columns, TypedReadsNameTheStoredKind) {
  Db db = memory_db();
  auto st = db.prepare("SELECT 'т' AS t, 7 AS i, 2.5 AS r, NULL AS n, x'00' AS b");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(*column_text(*st, 0), "т");
  EXPECT_EQ(*column_int(*st, 1), 7);
  EXPECT_EQ(*column_real(*st, 2), 2.5);
  EXPECT_EQ(*column_real(*st, 1), 7.0);  // an integer reads as a real
  EXPECT_EQ(column_text(*st, 1).error(), "Invalid column type Integer at index: 1, name: i");
  EXPECT_EQ(column_int(*st, 2).error(), "Invalid column type Real at index: 2, name: r");
  EXPECT_EQ(column_int(*st, 0).error(), "Invalid column type Text at index: 0, name: t");
  EXPECT_EQ(column_real(*st, 3).error(), "Invalid column type Null at index: 3, name: n");
  EXPECT_EQ(column_text(*st, 4).error(), "Invalid column type Blob at index: 4, name: b");
}
