// watch_start, watch_stop, watch_status.
#include "commands/dispatch.hpp"
#include "commands/watcher.hpp"

namespace tw::app {
namespace {

// The status is read after the start, so the answer shows the watcher as the start left it. A
// failed start returns its error instead.
Answer watch_start(CommandContext& c) {
  TW_CHECK(start_watcher(c.state));
  TW_TRY(WatchStatus s, watcher_status(c.state));
  return answer(to_json(s));
}

Answer watch_stop(CommandContext& c) {
  stop_watcher(c.state);
  return answer_null();
}

Answer watch_status(CommandContext& c) {
  TW_TRY(WatchStatus s, watcher_status(c.state));
  return answer(to_json(s));
}

}  // namespace

// All three share the serial queue, so a start and a stop never overlap.
void register_watch_commands(CommandTable& t) {
  t["watch_start"] = {Mode::Sync, watch_start};
  t["watch_stop"] = {Mode::Sync, watch_stop};
  t["watch_status"] = {Mode::Sync, watch_status};
}

}  // namespace tw::app
