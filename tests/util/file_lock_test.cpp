// The lock across programs: re-entrant on one thread, waited for by other threads and programs
// up to a deadline, never through a symbolic link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pack/lock.hpp"
#include "util/file_lock.hpp"
#include "util/fs.hpp"
#include "../support/temp_dir.hpp"

using namespace tw;
namespace fsys = std::filesystem;

namespace {

// Whether another thread (to the lock: another holder) could take the lock now.
bool free_for_others(const fsys::path& path, LockMode mode) {
  bool got = false;
  std::thread([&] {
    auto l = lock_file(path, mode, std::chrono::milliseconds(0));
    got = l && l->has_value();
  }).join();
  return got;
}

// Runs `body` on a thread that file modes bind as they bind a user: a test run as root drops
// its power to pass them (capabilities belong to a thread), so a read-only file stays read-only.
template <class F>
void on_thread_bound_by_modes(F body) {
  std::thread([&] {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    if (::syscall(SYS_capget, &head, caps) == 0) {
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
        caps[cap / 32].effective &= ~(1u << (cap % 32));
      (void)::syscall(SYS_capset, &head, caps);
    }
    body();
  }).join();
}

}  // namespace

TEST(FileLock, HeldAcrossHoldersReentrantOnOneThread) {
  twtest::TempDir tmp{"tw-file-lock"};
  const fsys::path path = tmp.path / "x.lock";
  {
    auto outer = lock_file(path, LockMode::exclusive, std::chrono::milliseconds(0));
    ASSERT_TRUE(outer && outer->has_value()) << (outer ? "" : outer.error());
    EXPECT_FALSE(free_for_others(path, LockMode::shared));
    {
      // Nested holds of the same thread cost nothing and keep the outer one.
      auto inner = lock_file(path, LockMode::exclusive, std::chrono::milliseconds(0));
      ASSERT_TRUE(inner && inner->has_value());
      auto shared = lock_file(path, LockMode::shared, std::chrono::milliseconds(0));
      ASSERT_TRUE(shared && shared->has_value());
    }
    EXPECT_FALSE(free_for_others(path, LockMode::exclusive));
  }
  EXPECT_TRUE(free_for_others(path, LockMode::exclusive));
  EXPECT_TRUE(fsys::exists(path));  // the lock file stays

  {
    auto shared = lock_file(path, LockMode::shared, std::chrono::milliseconds(0));
    ASSERT_TRUE(shared && shared->has_value());
    EXPECT_TRUE(free_for_others(path, LockMode::shared));
    EXPECT_FALSE(free_for_others(path, LockMode::exclusive));
    // A write hold inside a read hold would wait for itself.
    auto upgrade = lock_file(path, LockMode::exclusive, std::chrono::milliseconds(0));
    ASSERT_FALSE(upgrade);
    EXPECT_NE(upgrade.error().find("блокировка для записи внутри блокировки для чтения"), std::string::npos);
  }

  {
    // A holder still busy at the deadline: the pack's text names the other program.
    auto held = lock_pack(tmp.path);
    ASSERT_TRUE(held) << held.error();
    std::string busy;
    std::thread([&] {
      auto l = lock_pack(tmp.path, LockMode::shared, std::chrono::milliseconds(30));
      if (!l) busy = l.error();
    }).join();
    EXPECT_EQ(busy, pack_busy_text(std::chrono::milliseconds(30)));
    EXPECT_EQ(pack_busy_text(std::chrono::seconds(60)),
              "пакет занят другой программой (tarnwick-node или twctl меняет его в этом каталоге данных) "
              "дольше 60 с: повторите, когда она закончит");
  }
}

TEST(FileLock, RefusesLinksAndNeedsNoFolderToRead) {
  twtest::TempDir tmp{"tw-file-lock-link"};
  fsys::create_symlink(tmp.path / "elsewhere", tmp.path / kPackLockFileName);
  auto linked = lock_pack(tmp.path);
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().find("символическая ссылка"), std::string::npos) << linked.error();
  EXPECT_FALSE(fsys::exists(tmp.path / "elsewhere"));

  // A reader of a data directory that does not exist has nothing to wait for; a writer fails.
  const fsys::path missing = tmp.path / "missing";
  auto read = lock_pack(missing, LockMode::shared);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->held());
  EXPECT_FALSE(lock_pack(missing));
}

TEST(FileLock, ReadOnlyLockFileStillLocks) {
  twtest::TempDir tmp{"tw-file-lock-ro"};
  const fsys::path path = tmp.path / kPackLockFileName;
  { ASSERT_TRUE(lock_pack(tmp.path)); }
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
  on_thread_bound_by_modes([&] {
    // The file really is read-only to this thread.
    const int fd = ::open(path.c_str(), O_RDWR);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EACCES);
    if (fd >= 0) ::close(fd);
    for (LockMode mode : {LockMode::shared, LockMode::exclusive}) {
      auto l = lock_pack(tmp.path, mode, std::chrono::milliseconds(0));
      ASSERT_TRUE(l) << l.error();
      EXPECT_TRUE(l->held());
      EXPECT_FALSE(free_for_others(path, LockMode::exclusive));
    }
  });
  EXPECT_TRUE(free_for_others(path, LockMode::exclusive));
}

// A FIFO, a socket or a folder at a lock file's name, or at a data file read whole, is refused
// at once, naming it: nothing waits for a writer (the FIFO's reader would block in open).
TEST(FileLock, NonRegularFilesRefusedWithoutWaiting) {
  twtest::TempDir tmp{"tw-file-lock-kinds"};
  const fsys::path fifo = tmp.path / "fifo", sock = tmp.path / "sock", dir = tmp.path / "dir";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fsys::create_directory(dir);
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.string().size(), sizeof addr.sun_path);
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  for (const fsys::path& p : {fifo, sock, dir}) {
    for (LockMode mode : {LockMode::shared, LockMode::exclusive}) {
      auto l = lock_file(p, mode, std::chrono::seconds(5));
      ASSERT_FALSE(l) << p;
      EXPECT_EQ(l.error(), p.string() + ": не обычный файл");
    }
    auto read = read_data_file(p, 1u << 20);
    ASSERT_FALSE(read) << p;
    EXPECT_TRUE(read.error().starts_with(p.string() + ": ")) << read.error();
    if (p != dir) {
      EXPECT_EQ(read.error(), p.string() + ": не обычный файл");
    }
  }
  ::close(s);
  // Followed through a link (the data directory's files may be links the user made).
  fsys::create_symlink(fifo, tmp.path / "to-fifo");
  EXPECT_EQ(read_data_file(tmp.path / "to-fifo", 1u << 20).error(), (tmp.path / "to-fifo").string() + ": не обычный файл");
  { std::ofstream(tmp.path / "plain") << "text"; }
  fsys::create_symlink(tmp.path / "plain", tmp.path / "to-plain");
  EXPECT_EQ(read_data_file(tmp.path / "to-plain", 1u << 20).value_or(""), "text");
}
