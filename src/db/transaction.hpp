// Read-modify-write of stored state under SQLite's write lock.
#pragma once
#include <exception>
#include <type_traits>
#include <utility>

#include "db/db.hpp"
#include "util/result.hpp"

namespace tw {

// Runs `body` (returning a Result) inside one BEGIN IMMEDIATE transaction. The write lock is
// taken before the first read, so another program editing the same database (the desktop and
// twctl share it) waits on the busy time-out instead of having its change overwritten. Commits
// when the body succeeds; rolls back when it fails or throws. Called inside an open transaction,
// the body simply joins it.
template <class F>
auto immediate_transaction(Db& db, F&& body) -> std::invoke_result_t<F&> {
  if (sqlite3_get_autocommit(db.raw()) == 0) return body();
  TW_CHECK(db.exec("BEGIN IMMEDIATE"));
  try {
    auto result = body();
    if (!result) {
      (void)db.exec("ROLLBACK");
      return result;
    }
    if (auto c = db.exec("COMMIT"); !c) {
      (void)db.exec("ROLLBACK");
      return Error{std::move(c).error()};
    }
    return result;
  } catch (...) {
    (void)db.exec("ROLLBACK");
    throw;
  }
}

}  // namespace tw
