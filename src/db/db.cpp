/*
 * Wraps an SQLite connection and its statements, and reuses compiled statements by their SQL text.
 * Preparing takes an idle statement from the cache or compiles a new one; the `Stmt` then holds it
 * until release hands it back or finalizes it. Connection and statements share the cache, so a
 * `Stmt` released after the connection closed finds the cache closed and finalizes. The column
 * readers at the end insist on a storage class, where the plain accessors let SQLite convert.
 */
#include "db/db.hpp"

#include <mutex>
#include <unordered_map>

#include "util/text.hpp"

namespace tw {

// Finished statements of one connection, by their SQL text. Bounded: a statement that finds no
// room is finalized as before. Closing the connection finalizes what is kept and turns later
// returns into finalizes.
class StmtCache {
 public:
  // The statement leaves the list while in use, so two live requests for the same text never share
  // one handle.
  sqlite3_stmt* take(std::string_view sql) {
    std::lock_guard lock(mu_);
    auto it = kept_.find(sql);
    if (it == kept_.end() || it->second.empty()) return nullptr;
    sqlite3_stmt* s = it->second.back();
    it->second.pop_back();
    --count_;
    return s;
  }

  // True when the cache took the statement.
  bool give_back(sqlite3_stmt* s) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    const char* sql = sqlite3_sql(s);
    if (!sql) return false;
    // At 256 idle statements the whole cache is emptied, not one entry. This must happen before
    // `list` is bound below, because clearing the map would leave that reference dangling.
    if (count_ >= kMaxKept) drop_all();  // texts built per call (numbers inside) fill it up
    sqlite3_reset(s);
    // A reset keeps the bound values, so they are cleared separately; otherwise the next user
    // would inherit them for parameters it leaves unbound.
    sqlite3_clear_bindings(s);
    auto& list = kept_[std::string(sql)];
    // A fifth idle copy of one text is refused, and the caller finalizes it.
    if (list.size() >= kMaxPerText) return false;
    list.push_back(s);
    ++count_;
    return true;
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    drop_all();
  }

 private:
  void drop_all() {
    for (auto& [sql, list] : kept_)
      for (sqlite3_stmt* s : list) sqlite3_finalize(s);
    kept_.clear();
    count_ = 0;
  }

  // The transparent hash lets `take` look up a string_view without building a string first.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
  };
  static constexpr std::size_t kMaxKept = 256;
  static constexpr std::size_t kMaxPerText = 4;

  std::mutex mu_;
  bool closed_ = false;
  std::size_t count_ = 0;
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>, Hash, std::equal_to<>> kept_;
};

Db::Db(sqlite3* h) : h_(h), cache_(std::make_shared<StmtCache>()) {}

// Idle statements are finalized first. Those still in use do not block sqlite3_close_v2, which
// puts off freeing the connection until the last of them is finalized. A second call finds both
// members empty and does nothing.
void Db::close() {
  if (cache_) cache_->close();
  cache_.reset();
  if (h_) sqlite3_close_v2(h_);
  h_ = nullptr;
}

Db::~Db() { close(); }

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    close();
    h_ = o.h_;
    cache_ = std::move(o.cache_);
    o.h_ = nullptr;
  }
  return *this;
}

std::string Db::last_error() const { return h_ ? sqlite3_errmsg(h_) : "database is not open"; }
int64_t Db::changes() const { return h_ ? sqlite3_changes64(h_) : 0; }
int64_t Db::last_insert_rowid() const { return h_ ? sqlite3_last_insert_rowid(h_) : 0; }

Status Db::exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(h_, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    // The message is copied before sqlite3_free releases SQLite's buffer.
    std::string m = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return err(m);
  }
  return ok_status();
}

// The length is passed along, so the text need not end in a zero byte. Text with nothing but white
// space or comments compiles to a null statement without an error, and is not kept.
Result<Stmt> Db::prepare(std::string_view sql) {
  if (cache_)
    if (sqlite3_stmt* kept = cache_->take(sql)) return Stmt(h_, kept, cache_);
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(h_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) return err(last_error());
  // Kept only when the compiled text is the whole request (not the first of several statements
  // or a text with a tail), so that the next prepare of it finds it.
  const char* compiled = s ? sqlite3_sql(s) : nullptr;
  // For "SELECT 1; SELECT 2" the compiled text is "SELECT 1;", which differs from the request, so
  // that statement is finalized on release.
  const bool keep = compiled && std::string_view(compiled) == sql;
  return Stmt(h_, s, keep ? cache_ : nullptr);
}

void Stmt::release() {
  if (!s_) return;
  // When the cache declines, ownership stays here and the statement must be finalized.
  if (!cache_ || !cache_->give_back(s_)) sqlite3_finalize(s_);
  s_ = nullptr;
  cache_.reset();
}

Stmt::~Stmt() { release(); }

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    release();
    db_ = o.db_;
    s_ = o.s_;
    cache_ = std::move(o.cache_);
    // A pending binding error moves along with the statement, so `step` still reports it.
    bind_rc_ = o.bind_rc_;
    o.s_ = nullptr;
  }
  return *this;
}

// Keeps the first binding error so that calls can be chained. With two parameters, binding index 9
// records a range error, later good bindings do not clear it, and `step` returns it without
// running the statement.
#define TW_BIND(expr)                            \
  do {                                           \
    int rc_ = (expr);                            \
    if (rc_ != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc_; \
  } while (0)

Stmt& Stmt::bind(int idx, int64_t v) { TW_BIND(sqlite3_bind_int64(s_, idx, v)); return *this; }
Stmt& Stmt::bind(int idx, double v) { TW_BIND(sqlite3_bind_double(s_, idx, v)); return *this; }
Stmt& Stmt::bind(int idx, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the caller's buffer may go away
  // before the step.
  TW_BIND(sqlite3_bind_text64(s_, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}
Stmt& Stmt::bind(int idx, std::nullptr_t) { TW_BIND(sqlite3_bind_null(s_, idx)); return *this; }
Stmt& Stmt::bind(int idx, const std::optional<std::string>& v) {
  return v ? bind(idx, std::string_view(*v)) : bind(idx, nullptr);
}
Stmt& Stmt::bind(int idx, const std::optional<int64_t>& v) { return v ? bind(idx, *v) : bind(idx, nullptr); }
Stmt& Stmt::bind_blob(int idx, const void* data, std::size_t n) {
  TW_BIND(sqlite3_bind_blob64(s_, idx, data, n, SQLITE_TRANSIENT));
  return *this;
}

Result<bool> Stmt::step() {
  if (bind_rc_ != SQLITE_OK) return err(sqlite3_errstr(bind_rc_));
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return err(sqlite3_errmsg(db_));
}

// Steps to the end and discards the rows.
Status Stmt::run() {
  for (;;) {
    TW_TRY(bool row, step());
    if (!row) return ok_status();
  }
}

// Values and any stored binding error are both dropped, so parameters have to be bound again
// before the next step.
void Stmt::reset() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  bind_rc_ = SQLITE_OK;
}

int Stmt::column_count() const { return sqlite3_column_count(s_); }
bool Stmt::is_null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
int64_t Stmt::i64(int col) const { return sqlite3_column_int64(s_, col); }
double Stmt::f64(int col) const { return sqlite3_column_double(s_, col); }
std::string Stmt::text(int col) const {
  // The text is fetched before its length, since the fetch may convert the value and the length
  // must describe the converted form.
  const unsigned char* p = sqlite3_column_text(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}
std::optional<std::string> Stmt::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}
std::optional<int64_t> Stmt::opt_i64(int col) const {
  if (is_null(col)) return std::nullopt;
  return i64(col);
}
// SQLite returns a null pointer for an empty blob as well as for NULL, so both give an empty
// string; `is_null` tells them apart.
std::string Stmt::blob(int col) const {
  const void* p = sqlite3_column_blob(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}
SqlValue Stmt::value(int col) const {
  switch (sqlite3_column_type(s_, col)) {
    case SQLITE_NULL: return nullptr;
    case SQLITE_INTEGER: return i64(col);
    case SQLITE_FLOAT: return f64(col);
    // Blobs take this branch as well as text.
    default: return text(col);
  }
}

namespace {

const char* storage_class_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// A text value in column 2 named kind gives "Invalid column type Text at index: 2, name: kind".
Status expect_type(const Stmt& st, int col, bool ok, int t) {
  if (ok) return ok_status();
  return errf("Invalid column type {} at index: {}, name: {}", storage_class_name(t), col,
              sqlite3_column_name(st.raw(), col));
}

}  // namespace

Result<std::string> column_text(const Stmt& st, int col) {
  // The type is read before the value, because SQLite leaves it undefined once a conversion has
  // taken place.
  const int t = sqlite3_column_type(st.raw(), col);
  TW_CHECK(expect_type(st, col, t == SQLITE_TEXT, t));
  std::string s = st.text(col);
  // A row written by hand or by another program may hold bytes that are not text.
  if (!is_valid_utf8(s)) return errf("поле {}: текст не в кодировке UTF-8", sqlite3_column_name(st.raw(), col));
  return s;
}

Result<int64_t> column_int(const Stmt& st, int col) {
  const int t = sqlite3_column_type(st.raw(), col);
  TW_CHECK(expect_type(st, col, t == SQLITE_INTEGER, t));
  return st.i64(col);
}

Result<double> column_real(const Stmt& st, int col) {
  const int t = sqlite3_column_type(st.raw(), col);
  // Integers are accepted because a whole number may be stored as one; 3 comes back as 3.0.
  TW_CHECK(expect_type(st, col, t == SQLITE_FLOAT || t == SQLITE_INTEGER, t));
  return st.f64(col);
}

}  // namespace tw
