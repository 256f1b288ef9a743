#include "util/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "util/time.hpp"

namespace tw {

std::string errno_text(int e) {
  // Matches the usual "No such file or directory (os error 2)" shape.
  return fmt::format("{} (os error {})", std::strerror(e), e);
}

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errf("{}: {}", path.string(), errno_text(errno));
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

namespace {

Status write_through_temp(const fs::path& path, std::string_view data, unsigned mode, bool durable) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::random_device rd;
  std::string tmp_name = fmt::format(".{}.tmp-{:x}{:x}", path.filename().string(), rd(), rd());
  fs::path tmp = dir / tmp_name;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return errf("{}: {}", path.string(), errno_text(errno));
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return errf("{}: {}", path.string(), errno_text(e));
    }
    off += static_cast<std::size_t>(n);
  }
  if ((durable && ::fsync(fd) != 0) || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return errf("{}: {}", path.string(), errno_text(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return errf("{}: {}", path.string(), errno_text(e));
  }
  if (!durable) return ok_status();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return ok_status();
}

}  // namespace

Status write_file_atomic(const fs::path& path, std::string_view data, unsigned mode) {
  return write_through_temp(path, data, mode, true);
}

Status write_cache_file(const fs::path& path, std::string_view data) {
  return write_through_temp(path, data, 0644, false);
}

Status create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return errf("каталог {}: {}", dir.string(), errno_text(ec.value()));
  if (!fs::is_directory(dir, ec)) return errf("каталог {}: {}", dir.string(), errno_text(ENOTDIR));
  return ok_status();
}

}  // namespace tw
