// The background watcher: one supervisor thread per run that follows the readable relays
// with the live watch while the session is open, stores every incoming item and tells the
// page through the UI events "watch-status", "chat-message" and "app-event".
#pragma once
#include <string>
#include <string_view>

#include "commands/app_state.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "watch/watch.hpp"

namespace tw::app {

// The payload of "app-event": what the page shows as a toast or desktop notification.
struct AppEvent {
  std::string kind;  // chat, request, grant, qualification
  std::string title;
  std::string body;
  std::string peer;
  std::string at;
};
OJson to_json(const AppEvent& e);

inline constexpr const char* kEventWatchStatus = "watch-status";
inline constexpr const char* kEventChatMessage = "chat-message";
inline constexpr const char* kEventApp = "app-event";
// {"command", "warnings"} after each `requests_fetch` / `grants_fetch`: the relays whose older
// gift wraps that fetch left unread (empty when it read everything).
inline constexpr const char* kEventFetchWarnings = "fetch-warnings";

// Starts a supervisor unless one runs; fails only when the control block is poisoned.
Status start_watcher(AppState& state);
// Sets the run's stop flag and marks the status not running; never fails.
void stop_watcher(AppState& state);
// Tells a running watcher that the relay list changed: it takes up the new readable relays
// within one wait step, keeping the connections of the relays that stay.
void relays_changed(AppState& state);
// A copy of the shared status.
Result<WatchStatus> watcher_status(AppState& state);
// Blocks until every supervisor thread has ended (they end soon after a stop).
void wait_for_watchers(AppState& state);

// One incoming item: stored under the database lock, then its UI events are sent (never
// while the lock is held). Items that cannot be stored are dropped silently.
void handle_watch_event(AppState& state, const WatchEvent& item);

// Sends one UI event through the state's emitter; a payload that cannot be written is dropped.
void emit_ui_event(AppState& state, std::string_view name, const OJson& payload);

}  // namespace tw::app
