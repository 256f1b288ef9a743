// The desktop program's shared state, created once by the set-up step and handed to every
// command. Lock order: db, then session, then last_activity.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/guarded.hpp"
#include "commands/secret_text.hpp"
#include "db/db.hpp"
#include "util/result.hpp"
#include "watch/watch.hpp"

namespace tw::app {

using MonoClock = std::chrono::steady_clock;

// The background watcher's control block (commands/watcher.hpp starts and stops it).
struct WatchControl {
  // The status every run writes into; it lives as long as the program.
  std::shared_ptr<SharedWatchStatus> status = std::make_shared<SharedWatchStatus>();
  // The current run's stop flag; its supervisor thread holds the other handle.
  std::shared_ptr<std::atomic<bool>> stop_flag;
  bool running = false;  // a supervisor was started and has not yet given up its run
};

// Sends one UI event (name, payload as compact JSON) to the page. The shell fills it in
// before the first command runs; tests put a recorder here. Called from watcher threads.
using UiEmitter = std::function<void(std::string_view event, const std::string& payload)>;

// Supervisor threads still alive; the state waits for them before it goes away.
struct WatcherThreads {
  std::mutex m;
  std::condition_variable done;
  int alive = 0;
};

struct AppState {
  std::filesystem::path db_path;
  std::filesystem::path data_dir;
  Guarded<Db> db;
  Guarded<std::optional<SecretText>> session;
  Guarded<std::optional<MonoClock::time_point>> last_activity;
  std::atomic<int64_t> autolock_secs{0};
  // Modes of the data directory or database that could not be narrowed at start-up.
  std::vector<std::string> open_warnings;
  Guarded<WatchControl> watch;
  // Moves on with every change of the relay list; a running watcher then follows the new list.
  std::atomic<uint64_t> relays_version{0};
  UiEmitter emit;
  WatcherThreads watcher_threads;
  // The monotonic clock; tests put their own here.
  std::function<MonoClock::time_point()> now = [] { return MonoClock::now(); };

  AppState(std::filesystem::path data_dir_, Db db_);
  ~AppState();  // stops the watcher and waits for its threads
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
};

// Set-up of the data: the owner-only directory with its parents, "tarnwick.db" opened, migrated
// and seeded, the auto-lock time read. The error is the failing step's own text; modes that
// could not be narrowed are left in `open_warnings`.
Result<std::unique_ptr<AppState>> open_app_state(const std::filesystem::path& data_dir);

// The application data directory: $XDG_DATA_HOME/<id> when that is set and absolute, else
// $HOME/.local/share/<id>. Fails when neither gives a directory.
using EnvGet = std::function<std::optional<std::string>(const char*)>;
Result<std::filesystem::path> app_data_dir(const EnvGet& env);
std::optional<std::string> process_env(const char* name);

}  // namespace tw::app
