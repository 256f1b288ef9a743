// Reading every row of a prepared statement into records.
#pragma once
#include <cstdint>
#include <vector>

#include "db/db.hpp"
#include "util/result.hpp"

namespace tw {

// Steps `st` to the end; `read(st)` turns the current row into a record or fails the whole read.
template <class T, class Read>
Result<std::vector<T>> collect_rows(Stmt& st, Read&& read) {
  std::vector<T> out;
  for (;;) {
    TW_TRY(bool row, st.step());
    if (!row) break;
    TW_TRY(T item, read(st));
    out.push_back(std::move(item));
  }
  return out;
}

// The integer in the first column of a query's one row; no row is an error.
inline Result<int64_t> count_of(Db& db, const char* sql) {
  TW_TRY(Stmt st, db.prepare(sql));
  TW_TRY(bool row, st.step());
  if (!row) return err("нет строки результата");
  return st.i64(0);
}

}  // namespace tw
