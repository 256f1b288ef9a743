// Shared helpers of the directory tests: a migrated in-memory database, a temporary
// data directory and signed events from fixed test keys.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "crypto/event.hpp"
#include "crypto/keys.hpp"
#include "db/open.hpp"
#include "temp_dir.hpp"

namespace twtest {

inline tw::Db memory_db() {
  auto db = tw::db_open(":memory:");
  EXPECT_TRUE(db);
  EXPECT_TRUE(tw::migrate_schema(*db));
  // Moves the connection out of the result, since an in-memory SQLite database lasts only as long
  // as its connection.
  return std::move(*db);
}

inline tw::KeyPair key(uint8_t n) {
  uint8_t sk[32] = {};
  sk[31] = n;
  // The non-zero first byte keeps the secret valid for any n, 0 included, and the last byte makes
  // each n a different key.
  sk[0] = 0x11;
  return *tw::KeyPair::from_secret(sk);
}

inline std::string pub(uint8_t n) { return tw::pubkey_hex(key(n)); }

inline tw::Event signed_event(uint8_t n, uint64_t kind, tw::Tags tags, std::string content, uint64_t created_at) {
  return tw::sign_event(key(n), kind, std::move(tags), std::move(content), created_at);
}

inline int64_t scalar(tw::Db& db, const std::string& sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st) << sql;
  auto row = st->step();
  // Tells a failed step from a query without rows; both fail the test.
  EXPECT_TRUE(row && *row) << sql;
  return st->i64(0);
}

inline std::string text_of(tw::Db& db, const std::string& sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st) << sql;
  auto row = st->step();
  // Marker texts let a test compare a missing row or a NULL directly. A failed step also reads as
  // "<no row>".
  if (!row || !*row) return "<no row>";
  return st->is_null(0) ? "<null>" : st->text(0);
}

}  // namespace twtest
