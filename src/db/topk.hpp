// The SQL function tw_topk(state, value) that lets a "ORDER BY value DESC ... LIMIT k"
// statement skip rows that can no longer reach the first k: it is true while fewer than k
// values were kept or the value is not below the k-th largest kept so far. A row in the
// first k is never refused, so the statement's result stays the same; its later result
// columns (and the sort) are computed only for rows that can still make the page.
// Put it last, after every other condition, so only rows that pass them are counted.
#pragma once
#include <sqlite3.h>

#include <cstddef>
#include <functional>
#include <queue>
#include <vector>

#include "db/db.hpp"

namespace tw {

struct TopK {
  explicit TopK(std::size_t k) : k(k) {}
  std::size_t k;
  // The k largest values kept so far, smallest on top.
  std::priority_queue<double, std::vector<double>, std::greater<double>> kept;
  bool keep(double v);
};

inline constexpr const char* kTopKPointerType = "tw_topk";

// Registers tw_topk on the connection (db_open does this for every connection).
Status register_topk_function(sqlite3* h);

// Binds a TopK to the statement's parameter `idx` (it must outlive the statement's run).
void bind_topk(Stmt& st, int idx, TopK* state);

}  // namespace tw
