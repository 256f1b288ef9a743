// The one SQLite connection ("tarnwick.db") and a small statement helper.
// Every value is bound; only fixed internal names are ever formatted into SQL.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.hpp"

namespace tw {

class Stmt;
class StmtCache;

class Db {
 public:
  Db() = default;
  explicit Db(sqlite3* h);
  ~Db();
  Db(Db&& o) noexcept : h_(o.h_), cache_(std::move(o.cache_)) { o.h_ = nullptr; }
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  sqlite3* raw() const { return h_; }
  bool is_open() const { return h_ != nullptr; }

  // Runs one or more statements without results; error is SQLite's text.
  Status exec(const char* sql);
  // A statement of this text, compiled once per connection: a finished Stmt goes back, reset
  // and unbound, to a small cache that the next prepare of the same text takes it from.
  Result<Stmt> prepare(std::string_view sql);
  std::string last_error() const;
  int64_t changes() const;
  int64_t last_insert_rowid() const;

 private:
  void close();

  sqlite3* h_ = nullptr;
  std::shared_ptr<StmtCache> cache_;
};

using DbHandle = Db;

using SqlValue = std::variant<std::nullptr_t, int64_t, double, std::string>;

class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, sqlite3_stmt* s, std::shared_ptr<StmtCache> cache = nullptr)
      : db_(db), s_(s), cache_(std::move(cache)) {}
  ~Stmt();
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_), cache_(std::move(o.cache_)), bind_rc_(o.bind_rc_) {
    o.s_ = nullptr;
  }
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Parameters are numbered from 1 (?1, ?2, ...).
  Stmt& bind(int idx, int64_t v);
  Stmt& bind(int idx, int v) { return bind(idx, static_cast<int64_t>(v)); }
  Stmt& bind(int idx, double v);
  Stmt& bind(int idx, std::string_view v);
  Stmt& bind(int idx, const char* v) { return bind(idx, std::string_view(v)); }
  Stmt& bind(int idx, const std::string& v) { return bind(idx, std::string_view(v)); }
  Stmt& bind(int idx, std::nullptr_t);
  Stmt& bind(int idx, const std::optional<std::string>& v);
  Stmt& bind(int idx, const std::optional<int64_t>& v);
  Stmt& bind_blob(int idx, const void* data, std::size_t n);

  template <class... A>
  Stmt& bind_all(A&&... args) {
    int i = 1;
    (bind(i++, std::forward<A>(args)), ...);
    return *this;
  }

  // One step: true when a row is ready, false when done; error is SQLite's text.
  Result<bool> step();
  // Steps to the end (for statements without rows).
  Status run();
  void reset();

  int column_count() const;
  bool is_null(int col) const;
  int64_t i64(int col) const;
  double f64(int col) const;
  std::string text(int col) const;
  std::optional<std::string> opt_text(int col) const;
  std::optional<int64_t> opt_i64(int col) const;
  std::string blob(int col) const;
  SqlValue value(int col) const;

  sqlite3_stmt* raw() const { return s_; }

 private:
  void release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* s_ = nullptr;
  std::shared_ptr<StmtCache> cache_;
  int bind_rc_ = SQLITE_OK;
};

// Typed column reads: a column of another storage class fails with
// "Invalid column type {Integer|Real|Text|Blob|Null} at index: {i}, name: {name}".
Result<std::string> column_text(const Stmt& st, int col);
Result<int64_t> column_int(const Stmt& st, int col);
Result<double> column_real(const Stmt& st, int col);  // REAL or INTEGER

// Convenience: a statement with bound values, run to the end.
template <class... A>
Status db_exec(Db& db, std::string_view sql, A&&... args) {
  TW_TRY(Stmt st, db.prepare(sql));
  st.bind_all(std::forward<A>(args)...);
  return st.run();
}

}  // namespace tw
