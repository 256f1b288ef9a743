// What db_open refuses beside "tarnwick.db" and what it sweeps from the data directory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "db/open.hpp"
#include "../support/temp_dir.hpp"

using namespace tw;
namespace fs = std::filesystem;

// A FIFO (or a folder) at the database's name or a companion's is refused, naming it, and never
// opened: a writer waiting on the FIFO is not released by db_open, only by the test afterwards.
TEST(DbOpenFiles, NonRegularFileAtTheDatabaseOrACompanionIsRefusedUnopened) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    SCOPED_TRACE(suffix);
    twtest::TempDir d("tw-dbfifo");
    const fs::path path = d.path / "tarnwick.db";
    if (*suffix != '\0') {
      auto made = db_open(path);
      ASSERT_TRUE(made) << made.error();
    }
    const std::string fifo = path.string() + suffix;
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> open_returned{false};
    bool reached_by_open = false;
    // Blocks until the FIFO has a reader.
    std::thread writer([&] {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      reached_by_open = !open_returned.load();
      if (fd >= 0) ::close(fd);
    });
    auto db = db_open(path);
    open_returned = true;
    const int release = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    if (release >= 0) ::close(release);
    EXPECT_FALSE(reached_by_open);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), fifo + ": не обычный файл");
  }
  twtest::TempDir d("tw-dbfifo");
  const fs::path path = d.path / "tarnwick.db";
  fs::create_directory(path.string() + "-journal");
  auto db = db_open(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), path.string() + "-journal: не обычный файл");
}

// Temp files a kill left in the data directory go at the next open once kStaleTempSecs old,
// also when the data directory is reached through a symbolic link the user made; a young one
// and other names stay. The chunk cache "pack-files" is not read at all (its writers sweep it):
// even its stale temp files stay.
TEST(DbOpenFiles, StaleTempFilesGoFromALinkedDataDirectoryNotFromTheChunkCache) {
  const std::string chunk(64, 'a');
  struct Planted {
    std::string name;  // relative to the data directory
    bool old, removed;
  };
  const Planted planted[] = {
      {".pack.enc.json.tmp-0a1b", true, true},
      {".keystore.json.tmp-ff", true, true},
      {".pack.keys.json.tmp-12", false, false},  // young: another program's write
      {".notes.txt.tmp-12", true, false},
      {"pack-files/." + chunk + ".tmp-0a1b2c3d4e5f6071", true, false},
      {"pack-files/." + chunk + ".part.tmp-ff", true, false},
  };
  for (bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "linked" : "direct");
    twtest::TempDir d("tw-dbsweep");
    const fs::path real = d.path / "real";
    fs::create_directories(real / "pack-files");
    const fs::path data = linked ? d.path / "via-link" : real;
    if (linked) fs::create_directory_symlink(real, data);
    for (const auto& p : planted) {
      std::ofstream(real / p.name) << "x";
      if (p.old) {
        const timespec t[2] = {{std::time(nullptr) - kStaleTempSecs - 60, 0}, {std::time(nullptr) - kStaleTempSecs - 60, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (real / p.name).c_str(), t, 0), 0) << p.name;
      }
    }
    auto db = db_open(data / "tarnwick.db");
    ASSERT_TRUE(db) << db.error();
    for (const auto& p : planted) EXPECT_EQ(!fs::exists(real / p.name), p.removed) << p.name;
  }
}
