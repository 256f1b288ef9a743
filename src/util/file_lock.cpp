#include "util/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "util/fs.hpp"

namespace tw {
namespace {

// One lock file this thread holds; a free entry has fd -1.
struct HeldLock {
  dev_t dev = 0;
  ino_t ino = 0;
  int fd = -1;
  LockMode mode = LockMode::shared;
  int depth = 0;
};

thread_local std::vector<HeldLock> t_held;

}  // namespace

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    release();
    slot_ = o.slot_;
    o.slot_ = -1;
  }
  return *this;
}

void FileLock::release() noexcept {
  if (slot_ < 0) return;
  if (static_cast<std::size_t>(slot_) < t_held.size()) {
    HeldLock& h = t_held[static_cast<std::size_t>(slot_)];
    if (h.fd >= 0 && --h.depth == 0) {
      ::close(h.fd);  // drops the flock with the last descriptor
      h = HeldLock{};
    }
  }
  slot_ = -1;
}

Result<std::optional<FileLock>> lock_file(const std::filesystem::path& path, LockMode mode,
                                          std::chrono::milliseconds wait) {
  // flock needs no write access: a lock file the user made read-only still locks. O_NONBLOCK:
  // a FIFO planted at the name opens at once (and is refused below) instead of waiting for a
  // writer; a regular file ignores the flag.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int e = errno;
    if (mode == LockMode::shared && (e == ENOENT || e == EROFS)) return std::optional<FileLock>(FileLock());
    if (e == ELOOP) return errf("{}: {}", path.string(), kLinkOpenRefused);
    // A socket cannot be opened at all (ENXIO): named for what it is, like a FIFO or a folder.
    struct stat ls {};
    if (::lstat(path.c_str(), &ls) == 0 && !S_ISREG(ls.st_mode) && !S_ISLNK(ls.st_mode))
      return errf("{}: {}", path.string(), kNotRegularFile);
    return errf("{}: {}", path.string(), errno_text(e));
  }
  TW_TRY(const struct stat st, refuse_unless_regular(fd, path));
  for (std::size_t i = 0; i < t_held.size(); ++i) {
    HeldLock& h = t_held[i];
    if (h.fd < 0 || h.dev != st.st_dev || h.ino != st.st_ino) continue;
    ::close(fd);
    if (mode == LockMode::exclusive && h.mode == LockMode::shared)
      return errf("{}: блокировка для записи внутри блокировки для чтения", path.string());
    ++h.depth;
    return std::optional<FileLock>(FileLock(static_cast<int>(i)));
  }
  const int op = mode == LockMode::exclusive ? LOCK_EX : LOCK_SH;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, op | LOCK_NB) == 0) break;
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) {
      ::close(fd);
      return errf("{}: {}", path.string(), errno_text(e));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ::close(fd);
      return std::optional<FileLock>();
    }
    // flock has no time-out: the holder is asked again, at most every 50 ms.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  std::size_t slot = 0;
  while (slot < t_held.size() && t_held[slot].fd >= 0) ++slot;
  if (slot == t_held.size()) t_held.emplace_back();
  t_held[slot] = HeldLock{st.st_dev, st.st_ino, fd, mode, 1};
  return std::optional<FileLock>(FileLock(static_cast<int>(slot)));
}

}  // namespace tw
