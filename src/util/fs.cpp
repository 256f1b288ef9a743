#include "util/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

#include "util/text.hpp"
#include "util/time.hpp"

namespace tw {

namespace {

// Reads the file open on `fd` whole and closes it; errors name `path`. A regular file longer
// than `max_bytes` is refused by its length, before a byte is read.
Result<std::string> read_open_file(int fd, const fs::path& path, std::size_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return errf("{}: {}", path.string(), errno_text(EISDIR));
  }
  std::string out;
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return errf("{}: файл больше {} байт", path.string(), max_bytes);
  }
  // One allocation for a regular file: no regrowth copies (nor freed copies of its bytes).
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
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

// Why `path` could not be opened for reading without waiting (errno `e`), the reason alone: a
// socket (ENXIO) is named as no regular file, like a FIFO or a device.
std::string open_refusal(const fs::path& path, int e) {
  struct stat st {};
  if (e == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return kNotRegularFile;
  return errno_text(e);
}

// refuse_unless_regular's check, the reason alone.
Result<struct stat> regular_status(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return err(errno_text(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return err(S_ISDIR(st.st_mode) ? errno_text(EISDIR) : std::string(kNotRegularFile));
  }
  return st;
}

}  // namespace

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errf("{}: {}", path.string(), errno_text(errno));
  return read_open_file(fd, path, max_bytes);
}

Result<struct stat> refuse_unless_regular(int fd, const fs::path& path) {
  auto st = regular_status(fd);
  if (!st) return errf("{}: {}", path.string(), st.error());
  return st;
}

Result<OpenDataFile> open_data_file(const fs::path& path, std::size_t max_bytes, bool follow_links) {
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP && !follow_links) return err(kLinkOpenRefused);
    return err(open_refusal(path, e));
  }
  TW_TRY(struct stat st, regular_status(fd));
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return errf("файл больше {} байт", max_bytes);
  }
  return OpenDataFile{fd, static_cast<std::size_t>(st.st_size)};
}

Result<std::string> read_data_file(const fs::path& path, std::size_t max_bytes) {
  auto f = open_data_file(path, max_bytes, true);
  if (!f) return errf("{}: {}", path.string(), f.error());
  return read_open_file(f->fd, path, max_bytes);
}

namespace {


struct TempWrite {
  unsigned mode;
  bool durable;     // fsync the file, then its folder
  bool cache;       // the folder must not be a symbolic link; the folder is not synced
  bool unnamed = false;  // an unnamed file (O_TMPFILE) where the file system allows one
};

// A temp file written beside its target and not yet placed: the folder's path descriptor,
// the open file and both names; `tmp` is empty for an unnamed file.
struct OpenTemp {
  int dfd = -1;
  int fd = -1;
  std::string tmp, name;
};

std::atomic<fs_testing::CacheFileWay> g_cache_file_way{fs_testing::CacheFileWay::system};

// A fresh temp name for `name`, within the 255 bytes of a file name however long `name` is;
// is_temp_name_for knows it.
std::string temp_name(const std::string& name) {
  std::random_device rd;
  return fmt::format(".{}.tmp-{:x}{:x}", utf8_cut_bytes(name, 200), rd(), rd());
}

// Gives the unnamed file open on `fd` the name `name` in the folder `dfd`: 0 or the errno.
// Through /proc (any owner), else AT_EMPTY_PATH (where the process may use it).
int link_unnamed(int fd, int dfd, const char* name) {
  if (g_cache_file_way.load() == fs_testing::CacheFileWay::unlinkable) return ENOENT;
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, proc, dfd, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  const int e = errno;
  if (e == EEXIST) return e;
  if (::linkat(fd, "", dfd, name, AT_EMPTY_PATH) == 0) return 0;
  return errno == EEXIST ? EEXIST : e;
}

// Opens the folder and a fresh temp file in it, and writes `data`. On failure nothing is left
// open and the temp file is removed.
Result<OpenTemp> write_temp(const fs::path& path, std::string_view data, const TempWrite& how) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  OpenTemp t;
  t.name = path.filename().string();
  // The folder is held by a path descriptor (no read right needed); a cache folder that is a
  // symbolic link is not opened through.
  t.dfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | (how.cache ? O_NOFOLLOW : 0));
  struct stat ds {};
  if (t.dfd >= 0 && (::fstat(t.dfd, &ds) != 0 || !S_ISDIR(ds.st_mode))) {
    ::close(t.dfd);
    t.dfd = -1;
    errno = ENOTDIR;
  }
  if (t.dfd < 0) {
    const int e = errno;
    struct stat ls {};
    if (how.cache && ::lstat(dir.c_str(), &ls) == 0 && S_ISLNK(ls.st_mode))
      return errf("{}: каталог {}: {}", path.string(), dir.string(), kLinkRefused);
    return errf("{}: {}", path.string(), errno_text(e));
  }
  // An unnamed file is made without the folder's lock; it is readable for a copy should the
  // link fail. Where there is none, a named temp file as below.
  if (how.unnamed && g_cache_file_way.load() != fs_testing::CacheFileWay::named)
    t.fd = ::openat(t.dfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, static_cast<mode_t>(how.mode));
  if (t.fd < 0) {
    t.tmp = temp_name(t.name);
    t.fd = ::openat(t.dfd, t.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(how.mode));
  }
  if (t.fd < 0) {
    const int e = errno;
    ::close(t.dfd);
    return errf("{}: {}", path.string(), errno_text(e));
  }
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(t.fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(t.fd);
      if (!t.tmp.empty()) ::unlinkat(t.dfd, t.tmp.c_str(), 0);
      ::close(t.dfd);
      return errf("{}: {}", path.string(), errno_text(e));
    }
    off += static_cast<std::size_t>(n);
  }
  return t;
}

// Syncs the temp file when `durable`, closes it and renames it over the target; both
// descriptors are closed and a failed temp file is removed.
Status place_temp(const fs::path& path, OpenTemp& t, bool durable) {
  auto fail = [&](int e) {
    ::unlinkat(t.dfd, t.tmp.c_str(), 0);
    ::close(t.dfd);
    t.dfd = -1;
    return errf("{}: {}", path.string(), errno_text(e));
  };
  const int fd = std::exchange(t.fd, -1);
  if (durable && ::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(e);
  }
  if (::close(fd) != 0) return fail(errno);
  // A rename replaces whatever has the name, a symbolic link included, and never follows it.
  if (::renameat(t.dfd, t.tmp.c_str(), t.dfd, t.name.c_str()) != 0) return fail(errno);
  ::close(std::exchange(t.dfd, -1));
  return ok_status();
}

// Reads the unnamed file open on `fd` whole.
Result<std::string> read_unnamed(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errf("{}: {}", path.string(), errno_text(errno));
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::pread(fd, data.data() + off, data.size() - off, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errf("{}: {}", path.string(), errno_text(n < 0 ? errno : EIO));
    off += static_cast<std::size_t>(n);
  }
  return data;
}

// Syncs the unnamed file and links it at its name; both descriptors are closed. A name that is
// taken (a file, a link, a folder) goes through a temp name and the rename, as a named temp
// file does; where no link can be made, the bytes are copied into a named temp file.
Status place_unnamed(const fs::path& path, OpenTemp& t) {
  const int fd = std::exchange(t.fd, -1);
  auto fail = [&](int e) {
    ::close(fd);
    ::close(std::exchange(t.dfd, -1));
    return errf("{}: {}", path.string(), errno_text(e));
  };
  if (::fsync(fd) != 0) return fail(errno);
  int e = link_unnamed(fd, t.dfd, t.name.c_str());
  if (e == 0) {
    ::close(fd);
    ::close(std::exchange(t.dfd, -1));
    return ok_status();
  }
  if (e == EEXIST) {
    t.tmp = temp_name(t.name);
    if (link_unnamed(fd, t.dfd, t.tmp.c_str()) == 0) {
      t.fd = fd;  // synced: closed and renamed as a named temp file is
      return place_temp(path, t, false);
    }
  }
  auto data = read_unnamed(fd, path);
  ::close(fd);
  ::close(std::exchange(t.dfd, -1));
  if (!data) return Error{data.error()};
  TW_TRY(OpenTemp copy, write_temp(path, *data, TempWrite{0600, true, true}));
  return place_temp(path, copy, true);
}

Status write_through_temp(const fs::path& path, std::string_view data, const TempWrite& how) {
  TW_TRY(OpenTemp t, write_temp(path, data, how));
  TW_CHECK(place_temp(path, t, how.durable));
  if (how.durable && !how.cache) {
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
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

Result<PendingCacheFile> begin_cache_file(const fs::path& path, std::string_view data) {
  TW_TRY(OpenTemp t, write_temp(path, data, TempWrite{0600, true, true, true}));
  // Only a hint: the sync in finish() is what makes the file durable.
  ::sync_file_range(t.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  PendingCacheFile p;
  p.path_ = path;
  p.dfd_ = t.dfd;
  p.fd_ = t.fd;
  p.tmp_ = std::move(t.tmp);
  p.name_ = std::move(t.name);
  return p;
}

PendingCacheFile::PendingCacheFile(PendingCacheFile&& o) noexcept
    : path_(std::move(o.path_)),
      dfd_(std::exchange(o.dfd_, -1)),
      fd_(std::exchange(o.fd_, -1)),
      tmp_(std::move(o.tmp_)),
      name_(std::move(o.name_)) {}

PendingCacheFile& PendingCacheFile::operator=(PendingCacheFile&& o) noexcept {
  if (this != &o) {
    drop();
    path_ = std::move(o.path_);
    dfd_ = std::exchange(o.dfd_, -1);
    fd_ = std::exchange(o.fd_, -1);
    tmp_ = std::move(o.tmp_);
    name_ = std::move(o.name_);
  }
  return *this;
}

PendingCacheFile::~PendingCacheFile() { drop(); }

void PendingCacheFile::drop() noexcept {
  if (fd_ < 0) return;
  ::close(std::exchange(fd_, -1));
  if (!tmp_.empty()) ::unlinkat(dfd_, tmp_.c_str(), 0);
  ::close(std::exchange(dfd_, -1));
}

Status PendingCacheFile::finish() {
  if (fd_ < 0) return errf("{}: {}", path_.string(), errno_text(EBADF));
  OpenTemp t{std::exchange(dfd_, -1), std::exchange(fd_, -1), std::move(tmp_), std::move(name_)};
  return t.tmp.empty() ? place_unnamed(path_, t) : place_temp(path_, t, true);
}

void fs_testing::force_cache_file_way(CacheFileWay way) { g_cache_file_way.store(way); }

Result<std::string> read_cache_file(const fs::path& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP) return errf("{}: {}", path.string(), kLinkRefused);
    return errf("{}: {}", path.string(), errno_text(e));
  }
  TW_CHECK(refuse_unless_regular(fd, path));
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

namespace {

std::string not_narrowed_text(mode_t mode, const fs::path& path, int e) {
  return fmt::format("права {:o} у {} шире, чем только для владельца, и не сужены: {}", mode & 0777, path.string(),
                     errno_text(e));
}

}  // namespace

Status create_private_dir(const fs::path& dir, std::vector<std::string>& warnings) {
  bool made = false;
  int e = make_dir(dir, 0700, made);
  if (e != 0) return errf("каталог {}: {}", dir.string(), errno_text(e));
  // The folder itself may be a link the user made; what is checked and narrowed is the folder
  // it names, through one descriptor.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errf("каталог {}: {}", dir.string(), errno_text(errno));
  struct stat st {};
  Status result = ok_status();
  if (::fstat(fd, &st) != 0) {
    result = errf("каталог {}: {}", dir.string(), errno_text(errno));
  } else if (st.st_uid != ::geteuid()) {
    // Its owner could plant links where our files go.
    result = errf("каталог {}: принадлежит другому пользователю (uid {}), а не запускающему (uid {})", dir.string(),
                  st.st_uid, ::geteuid());
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 07700) != 0) {
    const int why = errno;
    if ((st.st_mode & 022) != 0)
      result = errf("каталог {}: права {:o} разрешают запись группе или другим и не сужены: {}", dir.string(),
                    st.st_mode & 0777, errno_text(why));
    else
      warnings.push_back(not_narrowed_text(st.st_mode, dir, why));
  }
  ::close(fd);
  return result;
}

Result<std::optional<std::string>> narrow_file_to_owner(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) return std::optional<std::string>();
    if (e == ELOOP) return errf("{}: {}", path.string(), kLinkOpenRefused);
    // Not readable to us: nothing is changed; say so when the modes are wide.
    struct stat ls {};
    if (::lstat(path.c_str(), &ls) != 0) return std::optional<std::string>();
    if (S_ISLNK(ls.st_mode)) return errf("{}: {}", path.string(), kLinkOpenRefused);
    if (S_ISREG(ls.st_mode) && (ls.st_mode & 077) != 0)
      return std::optional<std::string>(not_narrowed_text(ls.st_mode, path, e));
    return std::optional<std::string>();
  }
  struct stat st {};
  std::optional<std::string> warning;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 &&
      ::fchmod(fd, st.st_mode & 07700) != 0)
    warning = not_narrowed_text(st.st_mode, path, errno);
  ::close(fd);
  return warning;
}

bool is_temp_name_for(std::string_view file, std::string_view name) {
  const std::string prefix = fmt::format(".{}.tmp-", utf8_cut_bytes(std::string(name), 200));
  if (!file.starts_with(prefix)) return false;
  const std::string_view hex = file.substr(prefix.size());
  return !hex.empty() && hex.size() <= 16 &&
         std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void remove_stale_files(int dir_fd, const std::function<bool(std::string_view)>& ours, const timespec& before) {
  const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  DIR* d = ::fdopendir(list_fd);
  if (!d) {
    ::close(list_fd);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent* ent = ::readdir(d)) {
    if (!ours(ent->d_name)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const bool older = st.st_mtim.tv_sec != before.tv_sec ? st.st_mtim.tv_sec < before.tv_sec
                                                          : st.st_mtim.tv_nsec < before.tv_nsec;
    if (older) stale.emplace_back(ent->d_name);
  }
  ::closedir(d);
  // unlinkat removes a name, never what a link there points to, and refuses a folder.
  for (const auto& name : stale) ::unlinkat(dir_fd, name.c_str(), 0);
}

}  // namespace tw
