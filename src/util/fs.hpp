// File helpers: whole-file reads, atomic writes, owner-only secret files.
#pragma once
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "util/result.hpp"
#include "util/sys_error.hpp"

namespace tw {

namespace fs = std::filesystem;

// Reads a whole file the user named (an option's path): a FIFO or a device is read as a stream.
// Error "{path}: {system error}" unless the caller rewords it. Files of the data directory are
// read with read_data_file, never with this.
Result<std::string> read_file(const fs::path& path, std::size_t max_bytes = 256u << 20);

// Writes through a temp file in the same directory created with `mode`, fsync, rename.
// Never truncates the target in place. Secret files pass 0600.
Status write_file_atomic(const fs::path& path, std::string_view data, unsigned mode = 0644);

// A cache file (mode 0600) through a temp file and a rename: a symbolic link in its place is
// replaced, and a folder that is a symbolic link is refused, never written through. `durable`
// syncs the file before the rename; without it a crash may lose the file but never leaves a
// wrong one under a name that is trusted (cache files are checked on every read).
Status write_cache_file(const fs::path& path, std::string_view data, bool durable = false);

// A durable cache file written in two steps, so that many files wait for the disk together:
// begun, its bytes are in an unnamed file in the target's folder (a named temp file where the
// file system has none) and their write-back has started; finished, the file is synced and
// linked at its name (a taken name is replaced through a temp name and a rename, as by
// write_cache_file). One dropped unfinished leaves nothing behind. The errors are
// write_cache_file's.
class PendingCacheFile {
 public:
  PendingCacheFile() = default;
  PendingCacheFile(PendingCacheFile&& o) noexcept;
  PendingCacheFile& operator=(PendingCacheFile&& o) noexcept;
  ~PendingCacheFile();
  Status finish();

 private:
  friend Result<PendingCacheFile> begin_cache_file(const fs::path& path, std::string_view data);
  void drop() noexcept;
  fs::path path_;
  int dfd_ = -1;
  int fd_ = -1;
  std::string tmp_, name_;
};
Result<PendingCacheFile> begin_cache_file(const fs::path& path, std::string_view data);

namespace fs_testing {
// How begin_cache_file makes its files, for tests of each way: as the system allows, named
// temp files only, or unnamed files that cannot be linked (their bytes copied into a named
// temp file when finished).
enum class CacheFileWay { system, named, unlinkable };
void force_cache_file_way(CacheFileWay way);
}  // namespace fs_testing

// Why a symbolic link where a cache file or folder belongs is refused.
inline constexpr const char* kLinkRefused = "символическая ссылка — запись через неё запрещена";

// Why a symbolic link where a file of the data directory belongs is refused.
inline constexpr const char* kLinkOpenRefused = "символическая ссылка — открытие через неё запрещено";

// Why a FIFO, a socket, a device or a folder where a file of the data directory belongs is
// refused: it is never read or locked, so a planted one cannot make a program wait.
inline constexpr const char* kNotRegularFile = "не обычный файл";

// The most bytes read of each kind of file of the data directory: a file over its cap is
// refused by its length before a byte is read ("{path}: файл больше {cap} байт").
inline constexpr std::size_t kKeystoreMaxBytes = 64u << 10;    // "keystore.json": one sealed key
inline constexpr std::size_t kPackKeysMaxBytes = 1u << 20;     // "pack.keys.json": a key per section
inline constexpr std::size_t kAiConfigMaxBytes = 1u << 20;     // "ai.json": a few settings
inline constexpr std::size_t kPowCacheMaxBytes = 4u << 20;     // "pow-cache.json": one event
inline constexpr std::size_t kPresignedMaxBytes = 16u << 20;   // "pack.presigned.json": a link per chunk
inline constexpr std::size_t kQualStatusMaxBytes = 64u << 20;  // "qual-status.json": every list issued
inline constexpr std::size_t kPackFileMaxBytes = 128u << 20;   // "pack.enc.json": the sealed file index

// Refuses, for the file open on `fd`, anything but a regular file: "{path}: не обычный файл"
// (a folder: "{path}: {EISDIR}"), or the fstat error. The file's status when it is regular;
// on refusal `fd` is closed.
Result<struct stat> refuse_unless_regular(int fd, const fs::path& path);

// Reads a file of the data directory (a key file, the pack, a setting) as read_file does,
// a symbolic link followed; opened without waiting, and refused ("{}: не обычный файл") when
// it is anything but a regular file, so a FIFO planted there never makes the reader wait.
// Every read of a data-directory file goes through here with its kind's cap (above).
Result<std::string> read_data_file(const fs::path& path, std::size_t max_bytes);

// A regular file of the data directory opened for reading without waiting, its length taken
// before a byte is read; the descriptor is the caller's to read and close. Refused as
// read_data_file refuses, also when it is longer than `max_bytes` and, with `follow_links`
// false, when it is a symbolic link (kLinkOpenRefused); the error is the reason alone, for the
// caller to name the file.
struct OpenDataFile {
  int fd = -1;
  std::size_t size = 0;
};
Result<OpenDataFile> open_data_file(const fs::path& path, std::size_t max_bytes, bool follow_links);

// Reads a cache file; a symbolic link in its place is refused.
Result<std::string> read_cache_file(const fs::path& path, std::size_t max_bytes);

// A cache folder: created 0700 with its missing parents; refused when it is a symbolic link or
// no folder. "{}: {}" (the folder, the reason) on failure.
Status create_cache_dir(const fs::path& dir);

// An owner-only directory: created 0700 (its missing parents 0777 before the umask); an
// existing one with group or other bits is narrowed to the owner, and what cannot be narrowed
// goes to `warnings`. Refused ("каталог {}: {}") when it cannot be made, is no folder, belongs
// to another user, or stays writable by group or others.
Status create_private_dir(const fs::path& dir, std::vector<std::string>& warnings);

// Drops the group and other bits of an existing regular file without following a link: a
// symbolic link at `path` is refused ("{}: {kLinkOpenRefused}"). A warning text when the bits
// stay, else none (also for a missing path or one that is not a regular file).
Result<std::optional<std::string>> narrow_file_to_owner(const fs::path& path);

// Whether `file` is a temp name the atomic writes give for `name`: ".{name}.tmp-{hex}".
bool is_temp_name_for(std::string_view file, std::string_view name);

// Removes from the open folder `dir_fd` what killed writers left: regular files whose names
// `ours` accepts, last modified before `before`. Links are never followed, folders and other
// names are left, and failures are ignored.
void remove_stale_files(int dir_fd, const std::function<bool(std::string_view)>& ours, const timespec& before);

}  // namespace tw
