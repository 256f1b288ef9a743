// The pack's lock across programs in the desktop. A command that reads or changes the pack
// takes it first, after the keystore is opened and before the database mutex, waiting only
// briefly: a pack another program holds is said at once, and no command waits for it while it
// holds the database. The core functions the command calls take the lock again for free (it is
// re-entrant on the thread).
#pragma once
#include <chrono>

#include "commands/app_state.hpp"
#include "pack/lock.hpp"

namespace tw::app {

inline constexpr std::chrono::seconds kDesktopPackLockWait{2};

inline Result<FileLock> desktop_pack_lock(const AppState& state, LockMode mode) {
  return lock_pack(state.data_dir, mode, kDesktopPackLockWait);
}

}  // namespace tw::app
