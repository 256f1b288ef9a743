// The pack's lock across programs: the desktop and twctl share one data directory, and every
// read-modify-write of "pack.enc.json", "pack.keys.json", the file index inside the pack, the
// chunk cache and the meta rows that mirror them ("pack_chunks", the `pack_files` rows, the
// photo's thumbnail) runs under the exclusive lock; a reader of the pack and key file holds it
// shared, so it sees the two files of one state. The IPFS pin list is not under it (each of its
// changes is one transaction). Network work never runs under it. In the desktop a command takes
// it before the database mutex (commands/pack_lock.hpp); a holder of that mutex only tries it
// without waiting.
#pragma once
#include <chrono>
#include <filesystem>

#include "util/file_lock.hpp"
#include "util/result.hpp"

namespace tw {

inline constexpr const char* kPackLockFileName = "pack.lock";
// How long an operation waits for another program's change of the pack.
inline constexpr std::chrono::seconds kPackLockWait{60};

// "pack.lock" of the data directory; when another program still holds it after `wait`:
// "пакет занят другой программой …".
Result<FileLock> lock_pack(const std::filesystem::path& data_dir, LockMode mode = LockMode::exclusive,
                           std::chrono::milliseconds wait = kPackLockWait);
// The text of that failure, for callers that skip instead of failing.
std::string pack_busy_text(std::chrono::milliseconds wait);

}  // namespace tw
