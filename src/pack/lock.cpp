/*
 * Takes the data directory's pack lock through lock_file, keeping a lock still held elsewhere,
 * reported as busy, apart from a failure, whose error is passed on.
 */
#include "pack/lock.hpp"

#include <fmt/format.h>

namespace tw {

std::string pack_busy_text(std::chrono::milliseconds wait) {
  // Truncates to whole seconds: 1500 ms shows 1, and below 1000 ms no duration is shown.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  return fmt::format(
      "пакет занят другой программой (tarnwick-node или twctl меняет его в этом каталоге данных){}: "
      "повторите, когда она закончит",
      secs > 0 ? fmt::format(" дольше {} с", secs) : std::string());
}

Result<FileLock> lock_pack(const std::filesystem::path& data_dir, LockMode mode, std::chrono::milliseconds wait) {
  TW_TRY(std::optional<FileLock> lock, lock_file(data_dir / kPackLockFileName, mode, wait));
  if (!lock) return err(pack_busy_text(wait));
  return std::move(*lock);
}

}  // namespace tw
