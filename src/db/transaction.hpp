// Read-modify-write steps in one BEGIN IMMEDIATE transaction, so that another program on the
// same file cannot slip in between the read and the write.
#pragma once
#include "db/db.hpp"

namespace tw {

// Runs `body` (returning a Status or a Result): COMMIT when it succeeds, ROLLBACK when it fails.
template <class F>
auto in_immediate_transaction(Db& db, F&& body) -> decltype(body()) {
  if (auto st = db.exec("BEGIN IMMEDIATE"); !st) return Error{st.error()};
  auto r = body();
  if (!r) {
    (void)db.exec("ROLLBACK");
    return r;
  }
  if (auto st = db.exec("COMMIT"); !st) {
    (void)db.exec("ROLLBACK");
    return Error{st.error()};
  }
  return r;
}

}  // namespace tw
