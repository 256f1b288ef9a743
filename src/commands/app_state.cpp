/*
 * Builds the desktop program's shared state and tears it down. Set-up runs in a fixed order:
 * directory, database, schema, defaults, pack rotation, and only then the state object that takes
 * the database over. A checked step that fails returns before a state exists.
 */
#include "commands/app_state.hpp"

#include <cstdlib>

#include "actions/settings.hpp"
#include "commands/config.hpp"
#include "commands/watcher.hpp"
#include "db/open.hpp"
#include "pack/ops.hpp"
#include "util/fs.hpp"

namespace tw::app {

// Members are initialised in declared order, so db_path is built from data_dir_ before the next
// initialiser moves it away.
AppState::AppState(std::filesystem::path data_dir_, Db db_)
    : db_path(data_dir_ / kDbFileName), data_dir(std::move(data_dir_)), db(std::move(db_)) {}

AppState::~AppState() {
  stop_watcher(*this);
  wait_for_watchers(*this);
}

Result<std::unique_ptr<AppState>> open_app_state(const std::filesystem::path& data_dir) {
  std::vector<std::string> warnings;
  TW_CHECK(create_private_dir(data_dir, warnings));
  TW_TRY(Db db, db_open(data_dir / kDbFileName, &warnings));
  TW_CHECK(migrate_schema(db));
  TW_CHECK(seed_defaults(db));
  // A pack rotation a kill cut short is finished (or dropped) before the grants are shown.
  settle_pack_rotation_at_start(db, data_dir);
  // Read while db is still owned here; the next line moves it into the state.
  const int64_t autolock = read_autolock_secs(db);
  auto state = std::make_unique<AppState>(data_dir, std::move(db));
  state->autolock_secs.store(autolock);
  state->open_warnings = std::move(warnings);
  return state;
}

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

Result<std::filesystem::path> app_data_dir(const EnvGet& env) {
  // A relative value such as "data" is passed over and HOME is tried.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/')
    return std::filesystem::path(*xdg) / kIdentifier;
  if (auto home = env("HOME"); home && !home->empty())
    return std::filesystem::path(*home) / ".local/share" / kIdentifier;
  return err("не найден каталог данных приложения: не заданы XDG_DATA_HOME и HOME");
}

}  // namespace tw::app
