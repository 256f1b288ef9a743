/*
 * Runs a live relay watch on a detached thread and turns what arrives into database rows and UI
 * events. start_watcher claims the shared control block and launches supervisor, which gathers the
 * relays and keys and gives run_watch callbacks that lead back here. Items pass through
 * handle_watch_event to a handler for their kind; those that store release the database lock
 * before they emit. Stopping is cooperative, through a flag that belongs to one run. The threads
 * hold a reference to AppState, so it must outlive them: stop the watcher, then call
 * wait_for_watchers.
 */
#include "commands/watcher.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "cards/qualifications.hpp"
#include "cards/text.hpp"
#include "chat/chat.hpp"
#include "db/meta.hpp"
#include "exchange/access_requests.hpp"
#include "exchange/grant_journal.hpp"
#include "keystore/keystore.hpp"
#include "pack/inbox.hpp"
#include "relay/connection.hpp"
#include "relay/relays.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw::app {

namespace {

constexpr std::size_t kChatBodyChars = 180;

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// A poisoned session lock counts as closed, so a run ends when the session can no longer be read.
bool session_closed(AppState& state) {
  auto s = state.session.lock_unless_poisoned();
  return !s || !(*s)->has_value();
}

// The end of a run: only the run's own flag gives the block back (a newer run is left alone),
// and the run no longer counts as a living thread.
void release_run(AppState& state, const StopFlag& flag) {
  if (auto w = state.watch.lock_unless_poisoned()) {
    // Compares pointers, not values: after a stop and a quick restart the block holds the new
    // run's flag, and the old run must not clear it.
    if ((*w)->stop_flag == flag) {
      (*w)->running = false;
      (*w)->stop_flag.reset();
    }
  }
  std::lock_guard lk(state.watcher_threads.m);
  --state.watcher_threads.alive;
  state.watcher_threads.done.notify_all();
}

// The run of one supervisor up to the end of the live watch; a failure is its message.
Status supervise(AppState& state, const StopFlag& flag) {
  std::vector<std::string> urls;
  std::string own;
  // Read before the list, so that a change made meanwhile is still taken up.
  uint64_t relays_seen = state.relays_version.load();
  {
    TW_TRY(auto db, state.db.lock());
    TW_TRY(urls, readable_relays(*db));
    TW_TRY(own, own_pubkey_hex(*db));
  }
  if (urls.empty()) return err("нет читаемых релеев");
  std::optional<SecretText> password;
  {
    TW_TRY(auto s, state.session.lock());
    if (!s->has_value()) return err("сессия заблокирована");
    password = **s;
  }
  // The password was copied under the session lock, which is already released here, so other
  // commands need not wait for the keystore to open.
  TW_TRY(KeyPair keys, keystore_open(state.data_dir, password->view()));
  password.reset();
  // A stop may have come while the keystore was being opened.
  if (flag->load()) return ok_status();
  std::shared_ptr<SharedWatchStatus> status;
  {
    TW_TRY(auto w, state.watch.lock());
    // Shares ownership of the status, so the control block is not locked for the length of the
    // watch and stop_watcher can still get in.
    status = w->status;
  }
  // The run ends by its own flag or when the session closes, for instance when session_password
  // finds it idle for too long.
  const WatchStopFn should_stop = [&state, flag] { return flag->load() || session_closed(state); };
  const WatchStatusFn on_status = [&state](const WatchStatus& s) {
    emit_ui_event(state, kEventWatchStatus, to_json(s));
  };
  const WatchEventFn on_event = [&state](const WatchEvent& item) { handle_watch_event(state, item); };
  // A list that cannot be read now is asked for again at the next step.
  const WatchRelaysFn follow = [&state, &relays_seen]() -> std::optional<std::vector<std::string>> {
    const uint64_t version = state.relays_version.load();
    // None means that the current list stays. If relays_seen is 3 and the version is 4, the list
    // is read and relays_seen becomes 4; after a failed read it stays 3, so the next call tries
    // again.
    if (version == relays_seen) return std::nullopt;
    auto db = state.db.lock_unless_poisoned();
    if (!db) return std::nullopt;
    auto next = readable_relays(**db);
    if (!next) return std::nullopt;
    relays_seen = version;
    return std::move(*next);
  };
  run_watch(urls, own, keys, should_stop, on_status, *status, on_event, WatchTiming{}, follow);
  return ok_status();
}

void supervisor(AppState& state, StopFlag flag) {
  Status outcome = ok_status();
  // An exception that leaves a thread's function ends the whole program, so each one becomes a
  // message here and release_run is still reached.
  try {
    outcome = supervise(state, flag);
  } catch (const std::exception& e) {
    outcome = err(e.what());
  } catch (...) {
    outcome = err("сбой наблюдателя");
  }
  if (!outcome && std::getenv("VOZIROVE_RUDIR_UDAREZ")) {
    relay_debug_line(fmt::format("[dbg] watch: {}\n", outcome.error()));
  }
  // Must stay the last use of state: once the count reaches zero, wait_for_watchers returns and
  // its caller may let the state go.
  release_run(state, flag);
}

void send_app_event(AppState& state, std::string kind, std::string title, std::string body, std::string peer,
                    std::string at) {
  emit_ui_event(state, kEventApp,
                to_json(AppEvent{std::move(kind), std::move(title), std::move(body), std::move(peer), std::move(at)}));
}

void on_request(AppState& state, const WatchRequest& r, const std::string& at) {
  bool fresh = false;
  {
    auto db = state.db.lock();
    if (!db) return;
    auto stored = upsert_access_request(**db, r.wrap, r.payload, "pending");
    if (!stored) return;
    // The event goes out only when the upsert answers true, and after this scope has dropped the
    // database lock.
    fresh = *stored;
  }
  if (fresh)
    send_app_event(state, "request", "Новая заявка на доступ", scope_summary(r.payload.scope, "доступ к пакету"),
                   r.payload.employer, at);
}

void on_grant(AppState& state, const WatchGrant& g, const std::string& at) {
  bool fresh = false;
  {
    auto db = state.db.lock();
    if (!db) return;
    auto stored = upsert_grant(**db, g.payload, "received", "active");
    if (!stored) return;
    fresh = *stored;
  }
  if (fresh)
    send_app_event(state, "grant", "Получен грант доступа", scope_summary(g.payload.scope, "все выданные разделы"),
                   g.payload.candidate, at);
}

void on_qualification(AppState& state, const WatchQualification& q, const std::string& at) {
  std::string title;
  {
    auto db = state.db.lock();
    if (!db) return;
    auto rec = parse_qualification_event(q.event);
    // The slot is looked up before storing: a qualification whose slot is already known for the
    // same issuing key is neither stored nor announced.
    if (!rec || qualification_slot_known(**db, q.event.pubkey, rec->slot)) return;
    auto stored = store_qualification_checked(**db, q.event, "live");
    if (!stored || !*stored) return;
    title = rec->title;
  }
  send_app_event(state, "qualification", "Новая квалификация",
                 title.empty() ? std::string("Квалификация выпущена на ваш ключ") : title, q.event.pubkey, at);
}

void on_message(AppState& state, const WatchMessage& m, const std::string& at) {
  bool out = false;
  ChatMessageView view;
  {
    auto db = state.db.lock();
    if (!db) return;
    const std::string own = own_pubkey_hex(**db).value_or("");
    // The comparison ignores case. If the own key cannot be read, own is empty and a message that
    // names a sender counts as incoming.
    out = m.payload.sender.size() == own.size() && ascii_lower(m.payload.sender) == ascii_lower(own);
    auto inserted = insert_chat_message(**db, m.payload, out ? "out" : "in", m.wrap.id, out, m.expiry);
    if (!inserted || !*inserted) return;
    // The row is read back so that the page gets the message as the database holds it.
    auto row = read_chat_message(**db, m.payload.id);
    if (!row || !*row) return;
    view = std::move(**row);
  }
  emit_ui_event(state, kEventChatMessage, to_json(view));
  // The user's own messages update the chat but raise no notification.
  if (!out)
    send_app_event(state, "chat", "Новое сообщение", utf8_prefix(view.text, kChatBodyChars), view.peer, at);
}

// Named beside the fetches' notes; the newest refusal stands there until the next.
void on_refused(AppState& state, const WatchRefused& r) {
  OJson o = OJson::object();
  o["command"] = "watch";
  o["warnings"] = OJson::array({r.text});
  emit_ui_event(state, kEventFetchWarnings, o);
}

}  // namespace

OJson to_json(const AppEvent& e) {
  OJson o = OJson::object();
  o["kind"] = e.kind;
  o["title"] = e.title;
  o["body"] = e.body;
  o["peer"] = e.peer;
  o["at"] = e.at;
  return o;
}

void emit_ui_event(AppState& state, std::string_view name, const OJson& payload) {
  if (!state.emit) return;
  try {
    state.emit(name, dump_compact(payload));
  } catch (...) {
    // A UI event that cannot be written or sent is dropped.
  }
}

Status start_watcher(AppState& state) {
  StopFlag flag = std::make_shared<std::atomic<bool>>(false);
  {
    TW_TRY(auto w, state.watch.lock());
    if (w->running) return ok_status();
    // Set under the lock before the thread exists, so a second start at the same moment sees a run
    // and returns.
    w->running = true;
    w->stop_flag = flag;
  }
  {
    std::lock_guard lk(state.watcher_threads.m);
    // Counted before the launch; if the thread counted itself, wait_for_watchers could see zero
    // and return while it was still starting. When the launch fails, release_run takes the count
    // back.
    ++state.watcher_threads.alive;
  }
  try {
    std::thread(supervisor, std::ref(state), flag).detach();
  } catch (const std::exception& e) {
    // No thread: give the block back so that a later start tries again.
    release_run(state, flag);
    if (std::getenv("VOZIROVE_RUDIR_UDAREZ"))
      std::fprintf(stderr, "[dbg] watch: не удалось запустить поток: %s\n", e.what());
  }
  return ok_status();
}

void stop_watcher(AppState& state) {
  std::shared_ptr<SharedWatchStatus> status;
  {
    auto w = state.watch.lock_unless_poisoned();
    if (!w) return;
    (*w)->running = false;
    // Taking the flag out of the block lets a new run start at once with its own flag, while the
    // old thread is still winding down.
    if (StopFlag flag = std::move((*w)->stop_flag)) flag->store(true);
    (*w)->stop_flag.reset();
    status = (*w)->status;
  }
  // Marked here, so that a status read after the stop need not wait for the thread to end.
  if (auto s = status->lock_unless_poisoned()) (*s)->running = false;
}

void relays_changed(AppState& state) { ++state.relays_version; }

Result<WatchStatus> watcher_status(AppState& state) {
  TW_TRY(auto w, state.watch.lock());
  TW_TRY(auto s, w->status->lock());
  return WatchStatus(*s);
}

// Asks no run to stop: without stop_watcher first, it blocks until the run ends by itself.
void wait_for_watchers(AppState& state) {
  std::unique_lock lk(state.watcher_threads.m);
  state.watcher_threads.done.wait(lk, [&] { return state.watcher_threads.alive == 0; });
}

void handle_watch_event(AppState& state, const WatchEvent& item) {
  try {
    // The time of handling, not the time written in the item.
    const std::string at = rfc3339_now();
    if (auto* m = std::get_if<WatchMessage>(&item)) return on_message(state, *m, at);
    if (auto* r = std::get_if<WatchRequest>(&item)) return on_request(state, *r, at);
    if (auto* g = std::get_if<WatchGrant>(&item)) return on_grant(state, *g, at);
    if (auto* r = std::get_if<WatchRefused>(&item)) return on_refused(state, *r);
    // What is left must be a qualification. Another kind added to the variant without a branch
    // above would throw here and be dropped silently.
    on_qualification(state, std::get<WatchQualification>(item), at);
  } catch (...) {
    // The item is dropped; the run goes on.
  }
}

}  // namespace tw::app
