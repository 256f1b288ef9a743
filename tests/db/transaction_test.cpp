#include "db/transaction.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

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

// Processes opening one new database at once (as twctl runs started together do) all open it:
// none fails with "database is locked" while another switches it to WAL.
TEST(ImmediateTransaction, ProcessesOpeningANewDatabaseAtOnceAllOpen) {
  twtest::TempDir dir("tw-wal-switch");
  int failed = 0;
  for (int round = 0; round < 40; ++round) {
    const auto path = dir.path / ("t" + std::to_string(round) + ".db");
    // The children start together: each waits until the parent closes the pipe.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> kids;
    for (int k = 0; k < 4; ++k) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(gate[1]);
        char c;
        (void)!::read(gate[0], &c, 1);
        auto db = db_open(path);
        ::_exit(db ? 0 : 1);
      }
      kids.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t pid : kids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
  }
  EXPECT_EQ(failed, 0);
}
