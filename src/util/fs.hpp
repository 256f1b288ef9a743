// File helpers: whole-file reads, atomic writes, owner-only secret files.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tw {

namespace fs = std::filesystem;

// Reads a whole file; error "{path}: {system error}" unless the caller rewords it.
Result<std::string> read_file(const fs::path& path, std::size_t max_bytes = 256u << 20);

// Writes through a temp file in the same directory created with `mode`, fsync, rename.
// Never truncates the target in place. Secret files pass 0600.
Status write_file_atomic(const fs::path& path, std::string_view data, unsigned mode = 0644);

// Temp file and rename without fsync: for cache files whose content is checked on every read,
// where a crash may lose the file but never leaves a wrong one under a name that is trusted.
Status write_cache_file(const fs::path& path, std::string_view data);

// Creates a directory with its parents; "каталог {}: {}" on failure.
Status create_dirs(const fs::path& dir);

// The system's text for errno.
std::string errno_text(int e);

}  // namespace tw
