#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "db/meta.hpp"
#include "db/open.hpp"
#include "util/fs.hpp"
#include "../support/temp_dir.hpp"

using namespace tw;
namespace fs = std::filesystem;

namespace {

struct TempDir : twtest::TempDir {
  TempDir() : twtest::TempDir("tw-db") {}
};

Db open_migrated(const fs::path& p) {
  auto db = db_open(p);
  EXPECT_TRUE(db) << db.error();
  auto m = migrate_schema(*db);
  EXPECT_TRUE(m) << m.error();
  auto s = seed_defaults(*db);
  EXPECT_TRUE(s) << s.error();
  return std::move(*db);
}

std::string one_text(Db& db, const std::string& sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st) << st.error();
  auto row = st->step();
  EXPECT_TRUE(row && *row) << sql;
  return st->text(0);
}

int64_t one_int(Db& db, const std::string& sql) { return std::stoll(one_text(db, sql)); }

// Names and kinds of every schema object, and each table's columns with their declarations.
std::string schema_fingerprint(Db& db) {
  std::string out;
  std::vector<std::string> tables;
  auto st = db.prepare("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
  while (*st->step()) {
    out += st->text(0) + " " + st->text(1) + "\n";
    if (st->text(0) == "table") tables.push_back(st->text(1));
  }
  for (const auto& t : tables) {
    auto ti = db.prepare("PRAGMA table_info(" + t + ")");
    while (*ti->step()) {
      out += t + "." + ti->text(1) + " " + ti->text(2) + " nn=" + ti->text(3) + " d=" + ti->text(4) +
             " pk=" + ti->text(5) + "\n";
    }
  }
  return out;
}

std::string table_dump(Db& db, const std::string& sql) {
  std::string out;
  auto st = db.prepare(sql);
  while (*st->step()) {
    for (int i = 0; i < st->column_count(); ++i) out += st->text(i) + "|";
    out += "\n";
  }
  return out;
}

const char* kAllTables[] = {"meta", "events", "relays", "profile", "pack_files", "inbox", "orders",
                            "grants", "receipts", "trust_events", "profiles", "profiles_fts",
                            "moderation", "requests", "messages", "qualifications",
                            "qualifications_fts", "trusted_issuers", "status_lists", "company",
                            "search_hidden", "ratings", "rating_commits", "rating_pending", "rating_reveal_sent",
                            "deleted_cards"};

}  // namespace

TEST(Migrate, EmptyFileReachesVersion16WithSeeds) {
  TempDir d;
  Db db = open_migrated(d.path / "tarnwick.db");
  EXPECT_EQ(read_schema_version(db), 16);
  for (const char* t : kAllTables)
    EXPECT_EQ(one_int(db, std::string("SELECT COUNT(*) FROM sqlite_master WHERE name='") + t + "'"), 1) << t;
  EXPECT_EQ(one_text(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(one_int(db, "PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(one_int(db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(one_int(db, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(one_text(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(table_dump(db, "SELECT url, can_read, can_write, status, lane, latency_ms IS NULL FROM relays ORDER BY id"),
            "wss://relay.tarnwick.net|1|1|unknown|public|1|\n"
            "wss://relay.damus.io|1|1|unknown|public|1|\n"
            "wss://nos.lol|1|1|unknown|public|1|\n"
            "wss://relay.nostr.band|1|1|unknown|public|1|\n"
            "wss://relay.primal.net|0|1|unknown|public|1|\n");
  EXPECT_EQ(meta_get(db, "theme"), "dark");
  EXPECT_EQ(meta_get(db, "node_name"), "мой узел");
  auto first = meta_get(db, "first_run_at");
  ASSERT_TRUE(first);
  EXPECT_TRUE(parse_rfc3339(*first)) << *first;
  EXPECT_NE(first->find("+00:00"), std::string::npos);
  // Columns added by later steps stand after the created ones, in step order.
  EXPECT_EQ(table_dump(db, "SELECT name FROM pragma_table_info('profiles') WHERE cid >= 16"),
            "picture|\nside|\ncompany|\nrating|\nrating_count|\nfirst_seen_at|\n");
  // The full-text tables use the diacritics-folding tokenizer.
  EXPECT_NE(one_text(db, "SELECT sql FROM sqlite_master WHERE name='profiles_fts'")
                .find("unicode61 remove_diacritics 2"),
            std::string::npos);
}

TEST(Migrate, SecondRunChangesNothing) {
  TempDir d;
  const fs::path p = d.path / "tarnwick.db";
  std::string schema, rows;
  {
    Db db = open_migrated(p);
    ASSERT_TRUE(db_exec(db, "INSERT INTO profiles(pubkey, created_at, updated_at) VALUES ('k', 5, 'x')"));
    schema = schema_fingerprint(db);
    rows = table_dump(db, "SELECT * FROM meta ORDER BY key") + table_dump(db, "SELECT * FROM relays ORDER BY id") +
           table_dump(db, "SELECT pubkey, first_seen_at FROM profiles");
  }
  Db db = open_migrated(p);
  EXPECT_EQ(schema_fingerprint(db), schema);
  EXPECT_EQ(table_dump(db, "SELECT * FROM meta ORDER BY key") + table_dump(db, "SELECT * FROM relays ORDER BY id") +
                table_dump(db, "SELECT pubkey, first_seen_at FROM profiles"),
            rows);
  // Step 13's back-fill did not run again at version 16.
  EXPECT_EQ(one_int(db, "SELECT first_seen_at FROM profiles WHERE pubkey='k'"), 0);
}

TEST(Migrate, EarlierStepMigratesForward) {
  TempDir d;
  std::string fresh;
  {
    Db db = open_migrated(d.path / "fresh.db");
    fresh = schema_fingerprint(db);
  }
  const fs::path p = d.path / "tarnwick.db";
  {
    // Take a full database back to what steps 1..7 leave.
    Db db = open_migrated(p);
    ASSERT_TRUE(db.exec(R"SQL(
      DROP TRIGGER profile_rank_insert; DROP TRIGGER profile_rank_update; DROP TRIGGER profile_rank_delete;
      DROP TABLE profile_rank;
      DROP TABLE qualifications; DROP TABLE qualifications_fts; DROP TABLE trusted_issuers;
      DROP TABLE status_lists; DROP TABLE company; DROP TABLE search_hidden; DROP TABLE ratings;
      DROP TABLE rating_commits; DROP TABLE rating_pending; DROP TABLE deleted_cards;
      ALTER TABLE profile DROP COLUMN experience_years; ALTER TABLE profile DROP COLUMN education;
      ALTER TABLE profile DROP COLUMN employment; ALTER TABLE profile DROP COLUMN schedule;
      ALTER TABLE profile DROP COLUMN relocation; ALTER TABLE profile DROP COLUMN languages;
      ALTER TABLE profile DROP COLUMN extras; ALTER TABLE profiles DROP COLUMN side;
      ALTER TABLE profiles DROP COLUMN company; ALTER TABLE profiles DROP COLUMN rating;
      ALTER TABLE profiles DROP COLUMN rating_count; ALTER TABLE profiles DROP COLUMN first_seen_at;
      ALTER TABLE messages DROP COLUMN expires_at;
      UPDATE meta SET value = '7' WHERE key = 'schema_version';
      INSERT INTO profiles(pubkey, created_at, updated_at) VALUES ('k', 42, 'x');
    )SQL"));
    ASSERT_EQ(read_schema_version(db), 7);
  }
  Db db = open_migrated(p);
  EXPECT_EQ(read_schema_version(db), 16);
  EXPECT_EQ(schema_fingerprint(db), fresh);
  EXPECT_EQ(one_int(db, "SELECT first_seen_at FROM profiles WHERE pubkey='k'"), 42);
  EXPECT_EQ(one_text(db, "PRAGMA integrity_check"), "ok");
}

TEST(Migrate, DamagedOrFutureVersion) {
  struct Case {
    const char* stored;
    int64_t read_as;
    const char* after;
  };
  // A value that is no number reads as 0 and walks steps 2..16 again; a newer one stays.
  const Case cases[] = {{"abc", 0, "16"}, {"", 0, "16"}, {"17", 17, "17"}, {"99", 99, "99"}, {"-4", -4, "16"}};
  for (const Case& c : cases) {
    TempDir d;
    const fs::path p = d.path / "tarnwick.db";
    std::string fresh;
    {
      Db db = open_migrated(p);
      fresh = schema_fingerprint(db);
      ASSERT_TRUE(meta_set(db, "schema_version", c.stored));
      EXPECT_EQ(read_schema_version(db), c.read_as) << c.stored;
    }
    Db db = open_migrated(p);
    EXPECT_EQ(meta_get(db, "schema_version"), c.after) << c.stored;
    EXPECT_EQ(schema_fingerprint(db), fresh) << c.stored;
  }
  // A lost version row is the same as version 0.
  TempDir d;
  const fs::path p = d.path / "tarnwick.db";
  { Db db = open_migrated(p); ASSERT_TRUE(db.exec("DELETE FROM meta WHERE key='schema_version'")); }
  Db db = open_migrated(p);
  EXPECT_EQ(read_schema_version(db), 16);
}

TEST(Migrate, ColumnExists) {
  TempDir d;
  Db db = open_migrated(d.path / "tarnwick.db");
  EXPECT_TRUE(column_exists(db, "profile", "about"));
  EXPECT_FALSE(column_exists(db, "profile", "About"));
  EXPECT_FALSE(column_exists(db, "profile", "nope"));
  EXPECT_FALSE(column_exists(db, "no_such_table", "about"));
}

TEST(Seeds, OnlyIntoAnEmptyRelayList) {
  TempDir d;
  const fs::path p = d.path / "tarnwick.db";
  {
    Db db = open_migrated(p);
    ASSERT_TRUE(meta_set(db, "theme", "light"));
    ASSERT_TRUE(db.exec("DELETE FROM relays"));
  }
  {
    Db db = open_migrated(p);
    EXPECT_EQ(one_int(db, "SELECT COUNT(*) FROM relays"), 5);
    EXPECT_EQ(meta_get(db, "theme"), "light");
    ASSERT_TRUE(db.exec("DELETE FROM relays WHERE id > (SELECT MIN(id) FROM relays)"));
    ASSERT_TRUE(db.exec("DELETE FROM meta WHERE key = 'first_run_at'"));
  }
  Db db = open_migrated(p);
  EXPECT_EQ(one_int(db, "SELECT COUNT(*) FROM relays"), 1);
  EXPECT_FALSE(meta_get(db, "first_run_at"));
}

TEST(Open, GarbageFileFailsAndStaysUntouched) {
  TempDir d;
  const fs::path p = d.path / "tarnwick.db";
  std::string garbage(8192, '\x5a');
  for (std::size_t i = 0; i < garbage.size(); i += 7) garbage[i] = static_cast<char>(i);
  { std::ofstream(p, std::ios::binary) << garbage; }
  auto db = db_open(p);
  std::string error = db ? migrate_schema(*db).error() : db.error();
  EXPECT_EQ(error, "file is not a database");
  auto after = read_file(p);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, garbage);
}

TEST(Open, UnopenablePath) {
  TempDir d;
  auto db = db_open(d.path / "missing-dir" / "tarnwick.db");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "unable to open database file");
}
