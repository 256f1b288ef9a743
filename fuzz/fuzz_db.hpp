// One migrated in-memory database shared by all runs of a fuzz target.
#pragma once
#include <cstdlib>

#include "db/open.hpp"

namespace twfuzz {

inline tw::Db& db() {
  static tw::Db d = [] {
    auto r = tw::db_open(":memory:");
    if (!r || !tw::migrate_schema(*r)) std::abort();
    return std::move(*r);
  }();
  return d;
}

}  // namespace twfuzz
