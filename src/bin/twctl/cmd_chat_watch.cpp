// twctl chat-watch: the live watch for a number of seconds, storing each incoming item on a
// second database connection and printing one JSON line per new item and per status change.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "bin/twctl/command.hpp"
#include "bin/twctl/options.hpp"
#include "cards/qualifications.hpp"
#include "chat/chat.hpp"
#include "db/meta.hpp"
#include "db/open.hpp"
#include "exchange/access_requests.hpp"
#include "exchange/grant_journal.hpp"
#include "keystore/keystore.hpp"
#include "records/convert.hpp"
#include "relay/relays.hpp"
#include "util/guarded.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "watch/watch.hpp"

namespace tw::cli {
namespace {

// Runs the live watch for a limited time and prints compact JSON lines to stdout. chat_watch
// settles the relay list, opens the keystore and a database connection of its own, then gives
// run_watch three callbacks: one compares the clock with the deadline, one prints status changes,
// one passes items to WatchPrinter. WatchPrinter stores an item under the database lock and prints
// it only when it was new. Storage errors go to stderr and do not stop the watch.
constexpr uint64_t kWatchSecondsDefault = 30;

// Held by print_line while it writes, so lines from callbacks on different threads come out whole.
std::mutex stdout_mutex;

// The line is flushed at once, so a program reading through a pipe sees an event when it happens
// and not when the stdio buffer fills.
void print_line(const Json& v) {
  std::string line = print_compact(v) + "\n";
  std::lock_guard lk(stdout_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void print_error(const std::string& message) {
  std::string line = fmt::format("chat-watch: {}\n", terminal_text(message));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// A relay URL can carry credentials and an error message can quote that URL, so both go through a
// hiding function before they are printed. A relay without a last event shows null.
Json relay_status_line(const WatchStatus& s) {
  Json relays = Json::array();
  for (const auto& r : s.relays) {
    relays.push_back(Json{{"lastEventAt", r.lastEventAt ? Json(*r.lastEventAt) : Json(nullptr)},
                          {"message", hide_url_secrets(r.message, r.url)},
                          {"state", r.state},
                          {"url", hide_url_userinfo(r.url)}});
  }
  return Json{{"relays", std::move(relays)}, {"watch", s.running ? "running" : "stopped"}};
}

struct WatchPrinter {
  Guarded<Db>& db;
  std::string own;

  // Stores the item; the line to print when it is new.
  std::optional<Json> store(Db& d, const WatchEvent& item) {
    // A failed store is reported and then treated like an item already known: both give false, so
    // no line is printed.
    auto stored = [&](const Result<bool>& r) {
      if (!r) print_error(r.error());
      return r && *r;
    };
    if (auto* m = std::get_if<WatchMessage>(&item)) {
      // A self-copy sent from another device of the same key is an outgoing message.
      const bool incoming = ascii_lower(m->payload.recipient) == ascii_lower(own);
      // Letter case does not matter in the key comparison: with own "ab12" and recipient "AB12"
      // the row is stored as "in"; a different recipient makes it "out".
      if (!stored(insert_chat_message(d, m->payload, incoming ? "in" : "out", m->wrap.id, !incoming, m->expiry)))
        return std::nullopt;
      return Json{{"createdAt", m->payload.createdAt},
                  {"expiresAt", m->expiry},
                  {"from", m->payload.sender},
                  {"kind", "message"},
                  {"text", m->payload.text}};
    }
    if (auto* r = std::get_if<WatchRequest>(&item)) {
      if (!stored(upsert_access_request(d, r->wrap, r->payload, "pending"))) return std::nullopt;
      return Json{{"from", r->payload.employer}, {"kind", "request"}, {"scope", r->payload.scope}};
    }
    if (auto* g = std::get_if<WatchGrant>(&item)) {
      if (!stored(upsert_grant(d, g->payload, "received", "active"))) return std::nullopt;
      return Json{{"from", g->payload.candidate}, {"kind", "grant"}, {"scope", g->payload.scope}};
    }
    if (auto* r = std::get_if<WatchRefused>(&item)) {
      print_warnings({r->text});  // as the fetches name a refusal
      return std::nullopt;
    }
    // The last alternative is taken without a test, so a new WatchEvent type needs its own branch
    // above or std::get throws here.
    const auto& q = std::get<WatchQualification>(item);
    auto rec = parse_qualification_event(q.event);
    // The slot has to be looked up before storing, since afterwards it could no longer tell new
    // from known. An event that does not parse, or whose slot is known, is neither stored here nor
    // printed.
    if (!rec || qualification_slot_known(d, q.event.pubkey, rec->slot)) return std::nullopt;
    (void)store_qualification(d, q.event, "live");
    return Json{{"from", q.event.pubkey}, {"kind", "qualification"}, {"title", rec->title}};
  }

  void operator()(const WatchEvent& item) {
    std::optional<Json> line;
    {
      // The lock ends with this block, so a slow stdout does not keep the database locked while
      // the line is printed.
      auto lk = db.lock();
      if (!lk) return print_error(lk.error());
      line = store(**lk, item);
    }
    if (line) print_line(*line);
  }
};

Result<Json> chat_watch(CommandContext& ctx) {
  TW_TRY(std::string password, required_option(ctx, "password"));
  uint64_t seconds = kWatchSecondsDefault;
  // Zero is raised to 1, and the reply shows the raised value.
  if (auto s = option_u64(ctx, "seconds")) seconds = *s == 0 ? 1 : *s;
  std::vector<std::string> relays;
  if (auto listed = option_list(ctx, "relays")) {
    for (const auto& url : *listed) {
      // One bad address ends the command here, before the keystore is opened.
      TW_TRY(std::string relay, relay_url_given_back(ctx.db, url));
      TW_CHECK(relay_url_check(relay));
      relays.push_back(std::move(relay));
    }
  } else {
    TW_TRY(relays, readable_relays(ctx.db));
  }
  TW_TRY(std::string own, own_pubkey_hex(ctx.db));
  TW_TRY(KeyPair keys, keystore_open(ctx.data_dir, password));
  TW_TRY(Db watch_db, db_open(ctx.data_dir / "tarnwick.db"));
  Guarded<Db> db(std::move(watch_db));

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // Whole seconds left before the clock's largest value. A longer request is clamped to that
  // maximum, because adding it to start would overflow. With 9,000,000,000 seconds of room, a
  // request for 10,000,000,000 gets the maximum and one for 30 gets start plus 30. The cast to
  // int64_t is reached only for values below room, so it fits.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - start);
  const auto deadline = static_cast<uint64_t>(room.count()) <= seconds
                            ? Clock::time_point::max()
                            : start + std::chrono::seconds(static_cast<int64_t>(seconds));

  SharedWatchStatus status;
  WatchPrinter printer{db, own};
  const WatchStopFn stop = [deadline] { return Clock::now() >= deadline; };
  const WatchStatusFn on_status = [](const WatchStatus& s) { print_line(relay_status_line(s)); };
  // The callback refers to printer, and printer to db, both on this stack frame, so run_watch must
  // be done with them when it returns.
  const WatchEventFn on_event = [&printer](const WatchEvent& item) { printer(item); };
  run_watch(relays, own, keys, stop, on_status, status, on_event);
  return records::Object().add("ok", true).add("seconds", seconds).value();
}

const Registrar reg_chat_watch("chat-watch", chat_watch);

}  // namespace
}  // namespace tw::cli
