#include "db/open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string_view>
#include <thread>

#include "db/topk.hpp"
#include "util/fs.hpp"
#include "util/time.hpp"

namespace tw {

const SeedRelay kSeedRelays[5] = {
    {"wss://relay.tarnwick.net", 1, 1},
    {"wss://relay.damus.io", 1, 1},
    {"wss://nos.lol", 1, 1},
    {"wss://relay.nostr.band", 1, 1},
    {"wss://relay.primal.net", 0, 1},
};

namespace {

constexpr int kBusyTimeoutMs = 5000;

// Creates the database file owner-only before SQLite sees it (SQLite would make it 0644 less
// the umask), or narrows an existing one and its companions. None of them is followed through
// a symbolic link: a link at any of the four names is refused, and so is anything there that is
// not a regular file (SQLite would wait for ever reading a FIFO). Other failures are left to
// SQLite's open to report.
Status prepare_db_file(const std::filesystem::path& path, std::vector<std::string>* warnings) {
  // O_EXCL: a link at the name, even a dangling one, is never followed to create its target.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string name = path.string() + suffix;
    // Looked at before any open: not even a non-blocking one reaches a FIFO's writer.
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
      return errf("{}: не обычный файл", name);
    TW_TRY(auto warning, narrow_file_to_owner(name));
    if (warning && warnings) warnings->push_back(std::move(*warning));
  }
  return ok_status();
}

// Several processes opening a new database at once all switch it to WAL; SQLite answers a
// switch that meets another's lock with "database is locked" at once instead of waiting on the
// busy handler, so the switch is retried until the busy time-out has passed.
Status switch_to_wal(Db& db, sqlite3* h) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    Status s = db.exec("PRAGMA journal_mode=WAL;");
    if (s || (sqlite3_errcode(h) & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= until) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The files the programs write atomically into the data directory; a kill between the write and
// the rename leaves ".{name}.tmp-{hex}" beside them.
constexpr const char* kAtomicFiles[] = {"pack.enc.json", "pack.keys.json", "pow-cache.json", "keystore.json",
                                        "ai.json",       "qual-status.json", "pack.presigned.json"};

}  // namespace

void remove_stale_temp_files(const std::filesystem::path& data_dir) {
  // The data directory may be a symbolic link the user made (its check accepts one). The chunk
  // cache is swept where chunks are written (files/chunks' remove_stale_chunk_temps): reading
  // it here would cost every start.
  const int dfd = ::open(data_dir.empty() ? "." : data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  const timespec before{std::time(nullptr) - kStaleTempSecs, 0};
  remove_stale_files(
      dfd,
      [](std::string_view name) {
        return std::any_of(std::begin(kAtomicFiles), std::end(kAtomicFiles),
                           [&](const char* file) { return is_temp_name_for(name, file); });
      },
      before);
  ::close(dfd);
}

Result<Db> db_open(const std::filesystem::path& path, std::vector<std::string>* warnings) {
  // ":memory:" is the one special name passed through (tests and tools use it); a database in
  // a data directory always ends in "tarnwick.db".
  const bool in_memory = path == ":memory:";
  if (!in_memory) {
    TW_CHECK(prepare_db_file(path, warnings));
    remove_stale_temp_files(path.parent_path());
  }
  // "file:…" would be an SQLite URI where URIs are on by default; "./file:…" never is.
  const std::filesystem::path name = path.is_relative() && !in_memory ? std::filesystem::path(".") / path : path;
  sqlite3* h = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(name.c_str(), &h, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = h ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
    if (h) sqlite3_close_v2(h);
    return err(msg);
  }
  Db db(h);  // closes the connection on every early return below
  sqlite3_extended_result_codes(h, 1);
  sqlite3_busy_timeout(h, kBusyTimeoutMs);
  TW_CHECK(switch_to_wal(db, h));
  TW_CHECK(db.exec(
      "PRAGMA synchronous=NORMAL;\n"
      "PRAGMA foreign_keys=ON;\n"
      "PRAGMA busy_timeout=5000;"));
  // Pages are read through a memory map rather than a read call each: the directory search
  // visits a row of every match. A failure leaves plain reads.
  (void)db.exec("PRAGMA mmap_size=268435456;");
  TW_CHECK(register_topk_function(h));
  return db;
}

Result<Db> db_open_reader(const std::filesystem::path& path) {
  const std::filesystem::path name = path.is_relative() ? std::filesystem::path(".") / path : path;
  sqlite3* h = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &h, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = h ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
    if (h) sqlite3_close_v2(h);
    return errf("{}: {}", path.string(), msg);
  }
  Db db(h);
  sqlite3_extended_result_codes(h, 1);
  sqlite3_busy_timeout(h, kBusyTimeoutMs);
  return db;
}

std::optional<int64_t> stored_schema_version(Db& db) {
  auto st = db.prepare("SELECT CAST(value AS INTEGER) FROM meta WHERE key='schema_version'");
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row || st->is_null(0)) return std::nullopt;
  return st->i64(0);
}

int64_t read_schema_version(Db& db) { return stored_schema_version(db).value_or(0); }

bool column_exists(Db& db, const char* table, const char* column) {
  auto st = db.prepare(std::string("PRAGMA table_info(") + table + ")");
  if (!st) return false;
  const std::string_view want(column);
  for (;;) {
    auto row = st->step();
    if (!row || !*row) return false;
    const unsigned char* name = sqlite3_column_text(st->raw(), 1);
    if (!name) continue;
    if (std::string_view(reinterpret_cast<const char*>(name),
                         static_cast<std::size_t>(sqlite3_column_bytes(st->raw(), 1))) == want)
      return true;
  }
}

namespace {

// One statement of a schema step: a batch of statements, or an added column.
struct Action {
  const char* sql;     // batch, or nullptr for a column
  const char* table;   // for a column
  const char* column;  // for a column
  const char* decl;    // for a column
};

constexpr Action batch(const char* sql) { return {sql, nullptr, nullptr, nullptr}; }
constexpr Action column(const char* table, const char* name, const char* decl) {
  return {nullptr, table, name, decl};
}

const char* const kStep1 = R"SQL(
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
INSERT OR IGNORE INTO meta(key, value) VALUES ('schema_version', '1');
CREATE TABLE IF NOT EXISTS events (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  author TEXT NOT NULL,
  content TEXT NOT NULL DEFAULT '',
  sig TEXT,
  tags TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS relays (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  url TEXT NOT NULL UNIQUE,
  can_read INTEGER NOT NULL DEFAULT 1,
  can_write INTEGER NOT NULL DEFAULT 1,
  status TEXT NOT NULL DEFAULT 'unknown',
  latency_ms INTEGER,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS profile (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  did TEXT,
  headline TEXT NOT NULL DEFAULT '',
  roles TEXT NOT NULL DEFAULT '',
  skills TEXT NOT NULL DEFAULT '',
  location TEXT NOT NULL DEFAULT '',
  remote INTEGER NOT NULL DEFAULT 1,
  salary TEXT NOT NULL DEFAULT '',
  updated_at TEXT
);
CREATE TABLE IF NOT EXISTS pack_files (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  size INTEGER NOT NULL DEFAULT 0,
  cid TEXT,
  state TEXT NOT NULL DEFAULT 'local',
  updated_at TEXT NOT NULL,
  demo INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS inbox (
  id TEXT PRIMARY KEY,
  from_did TEXT NOT NULL,
  kind TEXT NOT NULL,
  preview TEXT NOT NULL DEFAULT '',
  payload TEXT NOT NULL DEFAULT '',
  read INTEGER NOT NULL DEFAULT 0,
  received_at TEXT NOT NULL,
  demo INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS orders (
  id TEXT PRIMARY KEY,
  role TEXT NOT NULL,
  peer TEXT NOT NULL,
  title TEXT NOT NULL,
  price TEXT NOT NULL DEFAULT '0',
  currency TEXT NOT NULL DEFAULT 'RUB',
  status TEXT NOT NULL DEFAULT 'draft',
  deadline TEXT,
  created_at TEXT NOT NULL,
  demo INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS grants (
  id TEXT PRIMARY KEY,
  peer_did TEXT NOT NULL,
  scope TEXT NOT NULL DEFAULT '[]',
  mode TEXT NOT NULL DEFAULT 'M1',
  state TEXT NOT NULL DEFAULT 'active',
  expires_at TEXT,
  created_at TEXT NOT NULL,
  demo INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS receipts (
  id TEXT PRIMARY KEY,
  order_id TEXT NOT NULL,
  amount TEXT NOT NULL,
  currency TEXT NOT NULL,
  method TEXT NOT NULL,
  status TEXT NOT NULL,
  ts TEXT NOT NULL,
  demo INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS trust_events (
  id TEXT PRIMARY KEY,
  subject TEXT NOT NULL,
  kind TEXT NOT NULL,
  weight REAL NOT NULL DEFAULT 0,
  note TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  demo INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_events_kind ON events(kind, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_inbox_received ON inbox(received_at DESC);
CREATE INDEX IF NOT EXISTS idx_orders_status ON orders(status);
CREATE INDEX IF NOT EXISTS idx_trust_kind ON trust_events(kind, created_at DESC);
)SQL";

const Action kStep2[] = {batch(R"SQL(
CREATE TABLE IF NOT EXISTS profiles (
  pubkey TEXT PRIMARY KEY,
  npub TEXT NOT NULL DEFAULT '',
  did TEXT,
  headline TEXT NOT NULL DEFAULT '',
  about TEXT NOT NULL DEFAULT '',
  roles TEXT NOT NULL DEFAULT '',
  skills TEXT NOT NULL DEFAULT '',
  location TEXT NOT NULL DEFAULT '',
  remote INTEGER NOT NULL DEFAULT 0,
  salary TEXT NOT NULL DEFAULT '',
  event_id TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL DEFAULT 0,
  relay TEXT NOT NULL DEFAULT '',
  raw TEXT NOT NULL DEFAULT '',
  verified INTEGER NOT NULL DEFAULT 1,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_profiles_created ON profiles(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_profiles_location ON profiles(location);
CREATE VIRTUAL TABLE IF NOT EXISTS profiles_fts USING fts5(
  pubkey UNINDEXED, headline, about, roles, skills, location, salary,
  tokenize = 'unicode61 remove_diacritics 2'
);
CREATE TABLE IF NOT EXISTS moderation (
  target TEXT NOT NULL,
  operator TEXT NOT NULL,
  action TEXT NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  until INTEGER NOT NULL DEFAULT 0,
  relay TEXT NOT NULL DEFAULT '',
  event_id TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL,
  PRIMARY KEY (target, operator)
);
CREATE INDEX IF NOT EXISTS idx_moderation_target ON moderation(target);
)SQL")};

const Action kStep3[] = {column("profile", "about", "TEXT NOT NULL DEFAULT ''")};

const Action kStep4[] = {
    column("grants", "role", "TEXT NOT NULL DEFAULT 'issued'"),
    column("grants", "payload", "TEXT NOT NULL DEFAULT ''"),
    column("grants", "peer_pubkey", "TEXT NOT NULL DEFAULT ''"),
    batch(R"SQL(
CREATE TABLE IF NOT EXISTS requests (
  id TEXT PRIMARY KEY,
  from_pubkey TEXT NOT NULL,
  scope TEXT NOT NULL DEFAULT '',
  purpose TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT 'pending',
  event_id TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  expires_at INTEGER NOT NULL DEFAULT 0,
  payload TEXT NOT NULL DEFAULT '',
  demo INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_requests_state ON requests(state, created_at DESC);
)SQL")};

const Action kStep5[] = {column("relays", "lane", "TEXT NOT NULL DEFAULT 'public'")};

const Action kStep6[] = {batch(R"SQL(
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  peer TEXT NOT NULL,
  direction TEXT NOT NULL DEFAULT 'in',
  body TEXT NOT NULL DEFAULT '',
  event_id TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  read INTEGER NOT NULL DEFAULT 0,
  demo INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_messages_peer ON messages(peer, created_at);
)SQL")};

const Action kStep7[] = {column("profiles", "picture", "TEXT NOT NULL DEFAULT ''")};

const Action kStep8[] = {batch(R"SQL(
CREATE TABLE IF NOT EXISTS qualifications (
  event_id TEXT PRIMARY KEY,
  slot TEXT NOT NULL,
  subject TEXT NOT NULL,
  issuer TEXT NOT NULL,
  issuer_name TEXT NOT NULL DEFAULT '',
  issuer_domain TEXT NOT NULL DEFAULT '',
  qtype TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  tags TEXT NOT NULL DEFAULT '',
  issued_at INTEGER NOT NULL DEFAULT 0,
  valid_until INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'active',
  relay TEXT NOT NULL DEFAULT '',
  raw TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_qual_slot ON qualifications(issuer, slot);
CREATE INDEX IF NOT EXISTS idx_qual_subject ON qualifications(subject);
CREATE INDEX IF NOT EXISTS idx_qual_valid ON qualifications(valid_until);
CREATE VIRTUAL TABLE IF NOT EXISTS qualifications_fts USING fts5(
  subject UNINDEXED, issuer UNINDEXED, issuer_name, qtype, title, tags,
  tokenize = 'unicode61 remove_diacritics 2'
);
CREATE TABLE IF NOT EXISTS trusted_issuers (
  pubkey TEXT PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  added_at TEXT NOT NULL
);
)SQL")};

const Action kStep9[] = {batch(R"SQL(
CREATE TABLE IF NOT EXISTS status_lists (
  issuer TEXT PRIMARY KEY,
  revoked TEXT NOT NULL DEFAULT '',
  event_id TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL
);
)SQL")};

const Action kStep10[] = {
    column("status_lists", "bits", "TEXT NOT NULL DEFAULT ''"),
    column("status_lists", "length", "INTEGER NOT NULL DEFAULT 0"),
};

const Action kStep11[] = {
    column("profile", "experience_years", "INTEGER NOT NULL DEFAULT 0"),
    column("profile", "education", "TEXT NOT NULL DEFAULT ''"),
    column("profile", "employment", "TEXT NOT NULL DEFAULT ''"),
    column("profile", "schedule", "TEXT NOT NULL DEFAULT ''"),
    column("profile", "relocation", "INTEGER NOT NULL DEFAULT 0"),
    column("profile", "languages", "TEXT NOT NULL DEFAULT ''"),
    column("profile", "extras", "TEXT NOT NULL DEFAULT ''"),
    batch(R"SQL(
CREATE TABLE IF NOT EXISTS company (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  name TEXT NOT NULL DEFAULT '',
  legal_name TEXT NOT NULL DEFAULT '',
  industry TEXT NOT NULL DEFAULT '',
  about TEXT NOT NULL DEFAULT '',
  website TEXT NOT NULL DEFAULT '',
  domain TEXT NOT NULL DEFAULT '',
  inn TEXT NOT NULL DEFAULT '',
  size TEXT NOT NULL DEFAULT '',
  cities TEXT NOT NULL DEFAULT '',
  work_format TEXT NOT NULL DEFAULT '',
  directions TEXT NOT NULL DEFAULT '',
  benefits TEXT NOT NULL DEFAULT '',
  salary_range TEXT NOT NULL DEFAULT '',
  remote INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT
);
)SQL"),
    column("profiles", "side", "TEXT NOT NULL DEFAULT 'worker'"),
    column("profiles", "company", "TEXT NOT NULL DEFAULT ''"),
};

const Action kStep12[] = {batch(R"SQL(
CREATE TABLE IF NOT EXISTS search_hidden (
  pubkey TEXT PRIMARY KEY,
  until INTEGER NOT NULL DEFAULT 0,
  reason TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
)SQL")};

const Action kStep13[] = {
    batch(R"SQL(
CREATE TABLE IF NOT EXISTS ratings (
  event_id TEXT PRIMARY KEY,
  subject TEXT NOT NULL,
  rater TEXT NOT NULL,
  rating REAL NOT NULL,
  note TEXT NOT NULL DEFAULT '',
  order_ref TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL DEFAULT 0,
  relay TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_ratings_pair ON ratings(subject, rater);
CREATE INDEX IF NOT EXISTS idx_ratings_subject ON ratings(subject);
)SQL"),
    column("profiles", "rating", "REAL NOT NULL DEFAULT 0"),
    column("profiles", "rating_count", "INTEGER NOT NULL DEFAULT 0"),
    column("profiles", "first_seen_at", "INTEGER NOT NULL DEFAULT 0"),
    batch("UPDATE profiles SET first_seen_at = created_at WHERE first_seen_at = 0"),
};

const Action kStep14[] = {
    batch(R"SQL(
CREATE TABLE IF NOT EXISTS rating_commits (
  event_id TEXT PRIMARY KEY,
  rater TEXT NOT NULL,
  subject TEXT NOT NULL,
  order_ref TEXT NOT NULL DEFAULT '',
  commitment TEXT NOT NULL,
  reveal_after INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL DEFAULT 0,
  relay TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_rating_commits_pair ON rating_commits(rater, subject, order_ref);
CREATE INDEX IF NOT EXISTS idx_rating_commits_subject ON rating_commits(subject);
CREATE TABLE IF NOT EXISTS rating_pending (
  subject TEXT NOT NULL,
  order_ref TEXT NOT NULL DEFAULT '',
  commitment TEXT NOT NULL,
  salt TEXT NOT NULL,
  rating REAL NOT NULL,
  note TEXT NOT NULL DEFAULT '',
  reveal_after INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (subject, order_ref)
);
)SQL"),
    column("ratings", "commit_id", "TEXT NOT NULL DEFAULT ''"),
    column("ratings", "verified", "INTEGER NOT NULL DEFAULT 0"),
};

const Action kStep15[] = {batch(R"SQL(
CREATE TABLE IF NOT EXISTS deleted_cards (
  pubkey TEXT PRIMARY KEY,
  deleted_at INTEGER NOT NULL,
  event_id TEXT NOT NULL DEFAULT '',
  relay TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL DEFAULT ''
);
)SQL")};

const Action kStep16[] = {column("messages", "expires_at", "INTEGER NOT NULL DEFAULT 0")};


struct Step {
  const Action* actions;
  std::size_t count;
  const char* version_sql;
};

template <std::size_t N>
constexpr Step step(const Action (&a)[N], const char* version_sql) {
  return {a, N, version_sql};
}

// Steps 2..16 in order.
const Step kSteps[] = {
    step(kStep2, "UPDATE meta SET value = '2' WHERE key = 'schema_version'"),
    step(kStep3, "UPDATE meta SET value = '3' WHERE key = 'schema_version'"),
    step(kStep4, "UPDATE meta SET value = '4' WHERE key = 'schema_version'"),
    step(kStep5, "UPDATE meta SET value = '5' WHERE key = 'schema_version'"),
    step(kStep6, "UPDATE meta SET value = '6' WHERE key = 'schema_version'"),
    step(kStep7, "UPDATE meta SET value = '7' WHERE key = 'schema_version'"),
    step(kStep8, "UPDATE meta SET value = '8' WHERE key = 'schema_version'"),
    step(kStep9, "UPDATE meta SET value = '9' WHERE key = 'schema_version'"),
    step(kStep10, "UPDATE meta SET value = '10' WHERE key = 'schema_version'"),
    step(kStep11, "UPDATE meta SET value = '11' WHERE key = 'schema_version'"),
    step(kStep12, "UPDATE meta SET value = '12' WHERE key = 'schema_version'"),
    step(kStep13, "UPDATE meta SET value = '13' WHERE key = 'schema_version'"),
    step(kStep14, "UPDATE meta SET value = '14' WHERE key = 'schema_version'"),
    step(kStep15, "UPDATE meta SET value = '15' WHERE key = 'schema_version'"),
    step(kStep16, "UPDATE meta SET value = '16' WHERE key = 'schema_version'"),
};
static_assert(sizeof(kSteps) / sizeof(kSteps[0]) == kSchemaVersion - 1);

Status run_action(Db& db, const Action& a) {
  if (a.sql) return db.exec(a.sql);
  if (column_exists(db, a.table, a.column)) return ok_status();
  const std::string sql =
      std::string("ALTER TABLE ") + a.table + " ADD COLUMN " + a.column + " " + a.decl;
  Status added = db.exec(sql.c_str());
  // Another program migrating the same file may have added it between the check and
  // the ALTER; the column being there is what this statement is for.
  if (!added && column_exists(db, a.table, a.column)) return ok_status();
  return added;
}

// Full-text rows of cards carry their profiles rowid so one card's row is found by key.
// Databases written before that get their rows renumbered once; the mark is the meta
// row "profiles_fts_keyed".
Status key_profiles_fts(Db& db) {
  {
    TW_TRY(Stmt st, db.prepare("SELECT 1 FROM meta WHERE key = 'profiles_fts_keyed'"));
    TW_TRY(bool done, st.step());
    if (done) return ok_status();
  }
  TW_CHECK(db.exec("BEGIN IMMEDIATE"));
  Status s = db.exec(R"SQL(
CREATE TEMP TABLE IF NOT EXISTS tw_fts_rekey(
  rid INTEGER PRIMARY KEY, pubkey, headline, about, roles, skills, location, salary);
DELETE FROM temp.tw_fts_rekey;
INSERT OR REPLACE INTO temp.tw_fts_rekey
  SELECT p.rowid, f.pubkey, f.headline, f.about, f.roles, f.skills, f.location, f.salary
  FROM profiles_fts f JOIN profiles p ON p.pubkey = f.pubkey ORDER BY f.rowid;
DELETE FROM profiles_fts;
INSERT INTO profiles_fts(rowid, pubkey, headline, about, roles, skills, location, salary)
  SELECT rid, pubkey, headline, about, roles, skills, location, salary FROM temp.tw_fts_rekey;
DROP TABLE temp.tw_fts_rekey;
INSERT OR IGNORE INTO meta(key, value) VALUES ('profiles_fts_keyed', '1');
)SQL");
  if (!s) {
    (void)db.exec("ROLLBACK");
    return s;
  }
  return db.exec("COMMIT");
}

// What the directory search filters and ranks by, one narrow row per card under the card's
// profiles rowid: a search that matches many cards reads these instead of the wide card rows.
// Triggers keep it in step with profiles; it is built once, from the cards already there,
// in the transaction that creates it.
constexpr const char* kProfileRankSql = R"SQL(
CREATE TABLE IF NOT EXISTS profile_rank (
  id INTEGER PRIMARY KEY,
  pubkey TEXT NOT NULL,
  side TEXT NOT NULL,
  remote INTEGER NOT NULL,
  location TEXT NOT NULL,
  rating REAL NOT NULL,
  rating_count INTEGER NOT NULL,
  first_seen_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
-- An upsert's own conflict policy would override one written in a trigger, so rows are
-- replaced by deleting them first.
CREATE TRIGGER IF NOT EXISTS profile_rank_insert AFTER INSERT ON profiles BEGIN
  DELETE FROM profile_rank WHERE id = new.rowid;
  INSERT INTO profile_rank(id, pubkey, side, remote, location, rating, rating_count, first_seen_at,
                           created_at)
  VALUES (new.rowid, new.pubkey, new.side, new.remote, new.location, new.rating, new.rating_count,
          new.first_seen_at, new.created_at);
END;
CREATE TRIGGER IF NOT EXISTS profile_rank_update
AFTER UPDATE OF pubkey, side, remote, location, rating, rating_count, first_seen_at, created_at ON profiles BEGIN
  DELETE FROM profile_rank WHERE id IN (old.rowid, new.rowid);
  INSERT INTO profile_rank(id, pubkey, side, remote, location, rating, rating_count, first_seen_at,
                           created_at)
  VALUES (new.rowid, new.pubkey, new.side, new.remote, new.location, new.rating, new.rating_count,
          new.first_seen_at, new.created_at);
END;
CREATE TRIGGER IF NOT EXISTS profile_rank_delete AFTER DELETE ON profiles BEGIN
  DELETE FROM profile_rank WHERE id = old.rowid;
END;
INSERT OR REPLACE INTO profile_rank(id, pubkey, side, remote, location, rating, rating_count, first_seen_at,
                                    created_at)
  SELECT rowid, pubkey, side, remote, location, rating, rating_count, first_seen_at, created_at FROM profiles;
)SQL";

// A rating reveal that some relay serves and others do not yet: the signed event and the URLs of
// the relays it is sent to again. Created without a version step, so any database gets it.
constexpr const char* kRatingRevealSentSql = R"SQL(
CREATE TABLE IF NOT EXISTS rating_reveal_sent (
  subject TEXT NOT NULL,
  order_ref TEXT NOT NULL DEFAULT '',
  commitment TEXT NOT NULL,
  event TEXT NOT NULL,
  relays TEXT NOT NULL,
  PRIMARY KEY (subject, order_ref)
);
)SQL";

Status build_profile_rank(Db& db) {
  {
    TW_TRY(Stmt st, db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'profile_rank'"));
    TW_TRY(bool there, st.step());
    if (there) return ok_status();
  }
  TW_CHECK(db.exec("BEGIN IMMEDIATE"));
  Status s = db.exec(kProfileRankSql);
  if (!s) {
    (void)db.exec("ROLLBACK");
    return s;
  }
  return db.exec("COMMIT");
}

}  // namespace

Status migrate_schema(Db& db) {
  TW_CHECK(db.exec(kStep1));
  const int64_t v = read_schema_version(db);
  for (int n = 2; n <= kSchemaVersion; ++n) {
    if (v >= n) continue;
    const Step& s = kSteps[n - 2];
    for (std::size_t i = 0; i < s.count; ++i) TW_CHECK(run_action(db, s.actions[i]));
    TW_CHECK(db.exec(s.version_sql));
  }
  TW_CHECK(key_profiles_fts(db));
  TW_CHECK(db.exec(kRatingRevealSentSql));
  return build_profile_rank(db);
}

Status seed_defaults(Db& db) {
  {
    TW_TRY(Stmt count, db.prepare("SELECT COUNT(*) FROM relays"));
    TW_TRY(bool row, count.step());
    if (row && count.i64(0) != 0) return ok_status();
  }
  {
    TW_TRY(Stmt ins, db.prepare("INSERT OR IGNORE INTO relays(url, can_read, can_write, status, created_at)\n"
                                "VALUES (?1, ?2, ?3, 'unknown', ?4)"));
    for (const SeedRelay& r : kSeedRelays) {
      ins.reset();
      ins.bind_all(r.url, r.can_read, r.can_write, rfc3339_now());
      TW_CHECK(ins.run());
    }
  }
  TW_CHECK(db_exec(db, "INSERT OR IGNORE INTO meta(key, value) VALUES ('first_run_at', ?1)", rfc3339_now()));
  TW_CHECK(db.exec("INSERT OR IGNORE INTO meta(key, value) VALUES ('theme', 'dark')"));
  TW_CHECK(db.exec("INSERT OR IGNORE INTO meta(key, value) VALUES ('node_name', 'мой узел')"));
  return ok_status();
}

}  // namespace tw
