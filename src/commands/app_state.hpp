// The desktop program's shared state, created once by the set-up step and handed to every
// command. Lock order: db, then session, then last_activity.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "commands/guarded.hpp"
#include "commands/secret_text.hpp"
#include "db/db.hpp"
#include "util/result.hpp"

namespace tw::app {

using MonoClock = std::chrono::steady_clock;

// The background watcher's hooks; the watcher fills them in when it is built in.
struct WatchControl {
  std::function<void()> start;
  std::function<void()> stop;
};

struct AppState {
  std::filesystem::path db_path;
  std::filesystem::path data_dir;
  Guarded<Db> db;
  Guarded<std::optional<SecretText>> session;
  Guarded<std::optional<MonoClock::time_point>> last_activity;
  std::atomic<int64_t> autolock_secs{0};
  Guarded<WatchControl> watch;
  // The monotonic clock; tests put their own here.
  std::function<MonoClock::time_point()> now = [] { return MonoClock::now(); };

  AppState(std::filesystem::path data_dir_, Db db_);
};

// Set-up of the data: the directory with its parents, "tarnwick.db" opened, migrated and
// seeded, the auto-lock time read. The error is the failing step's own text.
Result<std::unique_ptr<AppState>> open_app_state(const std::filesystem::path& data_dir);

// The application data directory: $XDG_DATA_HOME/<id> when that is set and absolute, else
// $HOME/.local/share/<id>. Fails when neither gives a directory.
using EnvGet = std::function<std::optional<std::string>(const char*)>;
Result<std::filesystem::path> app_data_dir(const EnvGet& env);
std::optional<std::string> process_env(const char* name);

}  // namespace tw::app
