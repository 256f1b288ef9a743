// The database reached one step at a time: directly (the command-line tools own their
// connection) or through the desktop's lock, taken for each step and released between them,
// so that long network work between the steps holds no one up.
#pragma once
#include <functional>

#include "db/db.hpp"
#include "util/guarded.hpp"
#include "util/result.hpp"

namespace tw {

class DbAccess {
 public:
  virtual ~DbAccess() = default;
  // Runs one step with the database; a lock that cannot be had is the error.
  virtual Status with(const std::function<Status(Db&)>& step) = 0;
};

class DirectDb final : public DbAccess {
 public:
  explicit DirectDb(Db& db) : db_(db) {}
  Status with(const std::function<Status(Db&)>& step) override { return step(db_); }

 private:
  Db& db_;
};

class LockedDb final : public DbAccess {
 public:
  explicit LockedDb(Guarded<Db>& db) : db_(db) {}
  Status with(const std::function<Status(Db&)>& step) override {
    TW_TRY(auto lock, db_.lock());
    return step(*lock);
  }

 private:
  Guarded<Db>& db_;
};

}  // namespace tw
