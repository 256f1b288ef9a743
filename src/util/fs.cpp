#include "util/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "util/text.hpp"
#include "util/time.hpp"

namespace tw {

std::string errno_text(int e) {
  // Matches the usual "No such file or directory (os error 2)" shape.
  return fmt::format("{} (os error {})", std::strerror(e), e);
}

namespace {

// Reads the file open on `fd` whole and closes it; errors name `path`.
Result<std::string> read_open_file(int fd, const fs::path& path, std::size_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return errf("{}: {}", path.string(), errno_text(EISDIR));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return errf("{}: {}", path.string(), errno_text(e));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return errf("{}: файл больше {} байт", path.string(), max_bytes);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errf("{}: {}", path.string(), errno_text(errno));
  return read_open_file(fd, path, max_bytes);
}

namespace {


struct TempWrite {
  unsigned mode;
  bool durable;     // fsync the file, then its folder
  bool cache;       // the folder must not be a symbolic link; the folder is not synced
};

Status write_through_temp(const fs::path& path, std::string_view data, const TempWrite& how) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const std::string name = path.filename().string();
  // The folder is held by a path descriptor (no read right needed); a cache folder that is a
  // symbolic link is not opened through.
  int dfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | (how.cache ? O_NOFOLLOW : 0));
  struct stat ds {};
  if (dfd >= 0 && (::fstat(dfd, &ds) != 0 || !S_ISDIR(ds.st_mode))) {
    ::close(dfd);
    dfd = -1;
    errno = ENOTDIR;
  }
  if (dfd < 0) {
    const int e = errno;
    struct stat ls {};
    if (how.cache && ::lstat(dir.c_str(), &ls) == 0 && S_ISLNK(ls.st_mode))
      return errf("{}: каталог {}: {}", path.string(), dir.string(), kLinkRefused);
    return errf("{}: {}", path.string(), errno_text(e));
  }
  std::random_device rd;
  // The temp name stays within the 255 bytes of a file name however long the target's is.
  const std::string tmp = fmt::format(".{}.tmp-{:x}{:x}", utf8_cut_bytes(name, 200), rd(), rd());
  int fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(how.mode));
  auto fail = [&](int e, bool made) {
    if (made) ::unlinkat(dfd, tmp.c_str(), 0);
    ::close(dfd);
    return errf("{}: {}", path.string(), errno_text(e));
  };
  if (fd < 0) return fail(errno, false);
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(e, true);
    }
    off += static_cast<std::size_t>(n);
  }
  if (how.durable && ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return fail(e, true);
  }
  if (::close(fd) != 0) return fail(errno, true);
  // A rename replaces whatever has the name, a symbolic link included, and never follows it.
  if (::renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) return fail(errno, true);
  ::close(dfd);
  if (how.durable && !how.cache) {
    int sync_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (sync_fd >= 0) {
      ::fsync(sync_fd);
      ::close(sync_fd);
    }
  }
  return ok_status();
}

// The path without trailing separators ("a/b/" is "a/b"), so its last part is the folder.
fs::path without_trailing_slash(const fs::path& dir) {
  fs::path p = dir;
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// Creates the missing parents of `dir` (0777 before the umask), then `dir` itself with `mode`;
// `made` tells whether this call created `dir`. The error number, or 0.
int make_dir(const fs::path& dir, mode_t mode, bool& made) {
  made = false;
  const fs::path p = without_trailing_slash(dir);
  if (p.has_relative_path() && !p.parent_path().empty()) {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    if (ec) return ec.value();
  }
  if (::mkdir(p.c_str(), mode) == 0) {
    made = true;
    return 0;
  }
  return errno == EEXIST ? 0 : errno;
}

}  // namespace

Status write_file_atomic(const fs::path& path, std::string_view data, unsigned mode) {
  return write_through_temp(path, data, TempWrite{mode, true, false});
}

Status write_cache_file(const fs::path& path, std::string_view data, bool durable) {
  return write_through_temp(path, data, TempWrite{0600, durable, true});
}

Result<std::string> read_cache_file(const fs::path& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP) return errf("{}: {}", path.string(), kLinkRefused);
    return errf("{}: {}", path.string(), errno_text(e));
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return errf("{}: не обычный файл", path.string());
  }
  return read_open_file(fd, path, max_bytes);
}

Status create_cache_dir(const fs::path& dir) {
  bool made = false;
  int e = make_dir(dir, 0700, made);
  struct stat ls {};
  if (e == 0 && ::lstat(without_trailing_slash(dir).c_str(), &ls) != 0) e = errno;
  if (e == 0 && S_ISLNK(ls.st_mode)) return errf("{}: {}", dir.string(), kLinkRefused);
  if (e == 0 && !S_ISDIR(ls.st_mode)) e = ENOTDIR;
  if (e != 0) return errf("{}: {}", dir.string(), errno_text(e));
  return ok_status();
}

Status create_private_dir(const fs::path& dir, std::vector<std::string>& warnings) {
  bool made = false;
  int e = make_dir(dir, 0700, made);
  std::error_code ec;
  if (e == 0 && !fs::is_directory(dir, ec)) e = ENOTDIR;
  if (e != 0) return errf("каталог {}: {}", dir.string(), errno_text(e));
  if (!made)
    if (auto w = narrow_to_owner(dir)) warnings.push_back(std::move(*w));
  return ok_status();
}

std::optional<std::string> narrow_to_owner(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return std::nullopt;
  if (::chmod(path.c_str(), st.st_mode & 07700) == 0) return std::nullopt;
  return fmt::format("права {:o} у {} шире, чем только для владельца, и не сужены: {}", st.st_mode & 0777,
                     path.string(), errno_text(errno));
}

}  // namespace tw
