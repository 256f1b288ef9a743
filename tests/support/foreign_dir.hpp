// A directory that another user owns, for the checks that refuse one: `scratch` given to another
// uid where this process may do that (root with other users mapped), otherwise a directory of the
// system that is not this user's ("/" for a normal user; in a user namespace that maps only root,
// where chown to another uid fails, one whose owner the namespace does not map and shows as the
// overflow uid; no rights over such a directory are held there). Empty, with `why` set, when
// there is none.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace twtest {

inline std::optional<std::filesystem::path> foreign_dir(const std::filesystem::path& scratch, std::string& why) {
  const uid_t me = ::geteuid();
  const uid_t other = me == 65534 ? 65533 : 65534;
  auto foreign = [&](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid != me;
  };
  std::error_code ec;
  std::filesystem::create_directories(scratch, ec);
  if (ec) {
    why = scratch.string() + ": " + ec.message();
    return std::nullopt;
  }
  const int chowned = ::chown(scratch.c_str(), other, static_cast<gid_t>(-1)) == 0 ? 0 : errno;
  if (chowned == 0 && foreign(scratch)) return scratch;
  // Lasting system folders and their entries (never a temporary one that may go meanwhile).
  for (const char* top : {"/", "/sys", "/proc/sys", "/etc", "/usr", "/usr/lib", "/var", "/var/lib", "/opt", "/srv",
                          "/home", "/sys/fs"}) {
    if (foreign(top)) return std::filesystem::path(top);
    for (std::filesystem::directory_iterator it(top, std::filesystem::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->is_symlink(ec) || !it->is_directory(ec)) continue;
      if (foreign(it->path())) return it->path();
    }
    ec.clear();
  }
  why = "no directory here belongs to another user: chown to uid " + std::to_string(other) + " " +
        (chowned ? std::string("failed (") + std::strerror(chowned) + ")" : std::string("left it this user's")) +
        ", and every system directory tried is this user's (a user namespace that maps only root?)";
  return std::nullopt;
}

}  // namespace twtest
