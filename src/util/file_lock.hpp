// An advisory lock across programs: flock(2) on a lock file that is created once and never
// deleted. A killed holder releases it with its last descriptor. Re-entrant on one thread: a
// thread that holds the lock of a file takes it again for free (a shared hold inside an
// exclusive one too); other threads of the process wait like other programs.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>

#include "util/result.hpp"

namespace tw {

enum class LockMode { shared, exclusive };

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& o) noexcept : slot_(o.slot_) { o.slot_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  // Whether this object holds (or shares the thread's hold of) a lock.
  bool held() const { return slot_ >= 0; }
  void release() noexcept;

 private:
  friend Result<std::optional<FileLock>> lock_file(const std::filesystem::path&, LockMode, std::chrono::milliseconds);
  explicit FileLock(int slot) : slot_(slot) {}
  int slot_ = -1;  // index into the thread's table of held locks
};

// Takes the lock of `path` (created 0600 when missing, opened for reading only, so a read-only
// lock file serves as well; never through a symbolic link), waiting
// up to `wait`; none when another holder still has it then. A shared hold where the file
// cannot be made because its folder is missing or the file system is read-only is an object
// that holds nothing (no program can write there either). An exclusive hold asked for inside a
// shared hold of the same thread is refused (it would wait for itself). A lock is released on
// the thread that took it.
Result<std::optional<FileLock>> lock_file(const std::filesystem::path& path, LockMode mode,
                                          std::chrono::milliseconds wait);

}  // namespace tw
