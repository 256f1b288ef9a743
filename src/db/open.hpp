// Opening "tarnwick.db": connection settings, the schema steps 1..16 and the seed rows.
// Both programs call db_open, migrate_schema and seed_defaults in this order at start-up.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "util/result.hpp"

namespace tw {

inline constexpr int kSchemaVersion = 16;
inline constexpr const char* kDbFileName = "tarnwick.db";

// Opens or creates the file (read-write, create, no-mutex, extended result codes), busy
// time-out 5000 ms, then WAL, synchronous NORMAL, foreign keys on. The path is always a file
// path, never read as an SQLite URI. A new file is created 0600 (its -wal and -shm files take
// that mode); an existing one and its companions with group or other bits are narrowed to the
// owner, and what cannot be narrowed goes to `warnings` when given. A symbolic link at the
// database's name or a companion's ("-wal", "-shm", "-journal") is refused, naming it, and so
// is anything else there that is not a regular file (a FIFO, a folder): "{}: не обычный файл".
// ":memory:" opens an in-memory database.
// The error is SQLite's own text; a half-opened connection is closed first.
// The data directory (the file's folder) loses the temp files that a killed atomic write of
// its own files left there (see remove_stale_temp_files).
Result<Db> db_open(const std::filesystem::path& path, std::vector<std::string>* warnings = nullptr);

// A second, read-only connection to an existing database (no create, no file changes, busy
// time-out 5000 ms, not read as a URI): for a read that must not wait for the connection a
// desktop command holds.
Result<Db> db_open_reader(const std::filesystem::path& path);

// Temp files older than the run: a file only of the form ".{name}.tmp-{hex}" for a file the
// programs write atomically into the data directory ("pack.enc.json", "pack.keys.json",
// "pow-cache.json", ...), a regular file, last modified more than kStaleTempSecs ago (a younger
// one may belong to another program writing it now). Nothing else is touched, the chunk cache
// "pack-files" neither (its writers sweep it). A data directory reached through a symbolic link
// is swept too.
inline constexpr int64_t kStaleTempSecs = 60;
void remove_stale_temp_files(const std::filesystem::path& data_dir);

// Brings the schema to version 16. Step 1 runs every time; step N runs when the stored
// version is below N. No enclosing transaction: finished steps stay recorded.
Status migrate_schema(Db& db);

// The stored version; none when the row is absent, NULL or unreadable.
std::optional<int64_t> stored_schema_version(Db& db);
// The same with 0 for none.
int64_t read_schema_version(Db& db);

// True when `table` has a column named exactly `column`; false on any error.
// `table` is put into the SQL text verbatim: pass fixed names only.
bool column_exists(Db& db, const char* table, const char* column);

// Writes the five seed relays and three meta rows, only when the relay list is empty.
Status seed_defaults(Db& db);

// The seed relay addresses in insertion order (the fifth is write-only).
struct SeedRelay {
  const char* url;
  int can_read;
  int can_write;
};
extern const SeedRelay kSeedRelays[5];

}  // namespace tw
