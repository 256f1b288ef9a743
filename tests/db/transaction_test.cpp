#include "db/transaction.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "db/meta.hpp"
#include "db/open.hpp"
#include "../support/temp_dir.hpp"

using namespace tw;

// A failed or throwing body leaves nothing behind; a nested body joins the outer transaction; a
// second connection waits for the lock instead of failing.
TEST(ImmediateTransaction, CommitsRollsBackAndJoins) {
  twtest::TempDir dir("tw-tx");
  auto db = db_open(dir.path / "t.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(migrate_schema(*db));

  auto failed = immediate_transaction(*db, [&]() -> Status {
    TW_CHECK(meta_set(*db, "a", "1"));
    return err("нет");
  });
  EXPECT_EQ(failed.error(), "нет");
  EXPECT_FALSE(meta_get(*db, "a"));

  EXPECT_THROW(immediate_transaction(*db, [&]() -> Status {
                 (void)meta_set(*db, "b", "1");
                 throw std::runtime_error("x");
               }),
               std::runtime_error);
  EXPECT_FALSE(meta_get(*db, "b"));
  EXPECT_EQ(sqlite3_get_autocommit(db->raw()), 1);

  auto value = immediate_transaction(*db, [&]() -> Result<int> {
    TW_CHECK(meta_set(*db, "c", "1"));
    TW_CHECK(immediate_transaction(*db, [&] { return meta_set(*db, "d", "2"); }));
    // Another connection sees nothing yet and cannot write: the lock is held.
    auto other = db_open(dir.path / "t.db");
    EXPECT_TRUE(other);
    EXPECT_TRUE(other->exec("PRAGMA busy_timeout = 0"));
    EXPECT_FALSE(meta_get(*other, "c"));
    EXPECT_FALSE(meta_set(*other, "e", "3"));
    return 7;
  });
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(*value, 7);
  EXPECT_EQ(meta_get(*db, "c"), "1");
  EXPECT_EQ(meta_get(*db, "d"), "2");
  EXPECT_FALSE(meta_get(*db, "e"));
}

// A new database another connection is reading (as a second process migrating it at once does):
// the open waits for the switch to WAL instead of failing with "database is locked".
TEST(ImmediateTransaction, OpenWaitsForAnotherConnectionsReadOfANewDatabase) {
  twtest::TempDir dir("tw-wal-switch");
  const auto path = dir.path / "t.db";
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "CREATE TABLE t(x); BEGIN; SELECT * FROM t;", nullptr, nullptr, nullptr), SQLITE_OK);
  std::jthread release([reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr);
  });
  auto db = db_open(path);
  ASSERT_TRUE(db) << db.error();
  release.join();
  sqlite3_close(reader);
  ASSERT_TRUE(migrate_schema(*db));
}
