// A migrated database in a fresh temporary folder, for the private-exchange tests.
#pragma once
#include <gtest/gtest.h>

#include <stdexcept>

#include "db/db.hpp"
#include "db/open.hpp"
#include "temp_dir.hpp"

namespace twtest {

struct ExchangeDb {
  TempDir dir{"tw-exchange"};
  tw::Db db;
  ExchangeDb() {
    auto opened = tw::db_open(dir.path / "tarnwick.db");
    if (!opened) throw std::runtime_error(opened.error());
    db = std::move(*opened);
    if (auto st = tw::migrate_schema(db); !st) throw std::runtime_error(st.error());
  }
  void exec(const char* sql) {
    auto st = db.exec(sql);
    ASSERT_TRUE(st) << st.error();
  }
};

}  // namespace twtest
