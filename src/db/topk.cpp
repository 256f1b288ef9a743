/*
 * Ranks numbers against a min-heap that lives in the caller's memory: the statement carries a
 * pointer to it, and each call of the SQL function updates the heap and answers 1 or 0.
 */
#include "db/topk.hpp"

namespace tw {

bool TopK::keep(double v) {
  if (k == 0) return false;
  if (kept.size() < k) {
    kept.push(v);
    return true;
  }
  // A tie passes without being stored: with k = 2 and 5, 3 kept, a new 3 returns true, 2 is
  // refused and 4 replaces 3.
  if (v < kept.top()) return false;
  if (v > kept.top()) {
    kept.pop();
    kept.push(v);
  }
  return true;
}

namespace {

void topk_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  // SQLite returns the pointer only under the type string used in bind_topk.
  auto* state = argc == 2 ? static_cast<TopK*>(sqlite3_value_pointer(argv[0], kTopKPointerType)) : nullptr;
  if (!state) {
    sqlite3_result_error(ctx, "tw_topk: нет состояния отбора", -1);
    return;
  }
  const int type = sqlite3_value_type(argv[1]);
  // Only numbers are ranked; anything else is kept and left to the statement's own order.
  if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) {
    sqlite3_result_int(ctx, 1);
    return;
  }
  sqlite3_result_int(ctx, state->keep(sqlite3_value_double(argv[1])) ? 1 : 0);
}

}  // namespace

Status register_topk_function(sqlite3* h) {
  int rc = sqlite3_create_function_v2(h, "tw_topk", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, topk_function,
                                      nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return err(sqlite3_errmsg(h));
  return ok_status();
}

void bind_topk(Stmt& st, int idx, TopK* state) {
  sqlite3_bind_pointer(st.raw(), idx, state, kTopKPointerType, nullptr);
}

}  // namespace tw
