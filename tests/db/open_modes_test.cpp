// File modes of "tarnwick.db" and its -wal and -shm companions.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db/open.hpp"
#include "../support/temp_dir.hpp"

using namespace tw;
namespace fs = std::filesystem;

namespace {

struct Umask {
  mode_t old;
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void expect_owner_only(const fs::path& db) {
  for (const char* suffix : {"", "-wal", "-shm"})
    EXPECT_EQ(mode_of(db.string() + suffix), 0600u) << suffix;
}

}  // namespace

// A new database and the companions SQLite makes beside it are owner-only even under umask 0.
TEST(DbOpenModes, NewDatabaseIsOwnerOnlyWhateverTheUmask) {
  twtest::TempDir d("tw-dbmode");
  Umask none(0);
  const fs::path path = d.path / "tarnwick.db";
  auto db = db_open(path);
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(migrate_schema(*db));
  expect_owner_only(path);  // the connection is open: -wal and -shm are there
}

// A database an older build left 0644, with its -wal and -shm open in another connection, is
// narrowed when opened, and what that build wrote still reads.
TEST(DbOpenModes, OlderWideDatabaseIsNarrowedAndStillOpens) {
  twtest::TempDir d("tw-dbmode");
  const fs::path path = d.path / "tarnwick.db";
  sqlite3* old = nullptr;
  {
    Umask usual(022);
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &old, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(old,
                           "PRAGMA journal_mode=WAL; CREATE TABLE t(v TEXT); INSERT INTO t VALUES ('written before');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  for (const char* suffix : {"", "-wal", "-shm"}) ASSERT_EQ(mode_of(path.string() + suffix), 0644u) << suffix;

  std::vector<std::string> warnings;
  auto db = db_open(path, &warnings);
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  expect_owner_only(path);
  auto st = db->prepare("SELECT v FROM t");
  ASSERT_TRUE(st) << st.error();
  ASSERT_TRUE(st->step().value_or(false));
  EXPECT_EQ(st->text(0), "written before");
  sqlite3_close_v2(old);
}

// A symbolic link at the database's name or a companion's is refused, naming it, and the file
// it points to keeps its mode: narrowing never follows a link.
TEST(DbOpenModes, LinkedDatabaseOrCompanionIsRefusedAndItsTargetUntouched) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    twtest::TempDir d("tw-dbmode");
    const fs::path data = d.path / "data";
    fs::create_directory(data);
    const fs::path outside = d.path / "outside.txt";
    {
      FILE* f = std::fopen(outside.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs("not a database", f);
      std::fclose(f);
    }
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
    const fs::path path = data / "tarnwick.db";
    if (*suffix != '\0') {
      auto made = db_open(path);  // a real database beside the planted companion
      ASSERT_TRUE(made) << made.error();
    }
    const std::string linked = path.string() + suffix;
    fs::remove(linked);
    fs::create_symlink(outside, linked);
    auto db = db_open(path);
    ASSERT_FALSE(db) << suffix;
    EXPECT_EQ(db.error(), linked + ": символическая ссылка — открытие через неё запрещено") << suffix;
    EXPECT_EQ(mode_of(outside), 0644u) << suffix;
    EXPECT_TRUE(fs::is_symlink(linked)) << suffix;
  }
  // A link with nothing behind it is not followed to create its target either.
  twtest::TempDir d("tw-dbmode");
  fs::create_symlink(d.path / "made-elsewhere.db", d.path / "tarnwick.db");
  EXPECT_FALSE(db_open(d.path / "tarnwick.db"));
  EXPECT_FALSE(fs::exists(d.path / "made-elsewhere.db"));
}
