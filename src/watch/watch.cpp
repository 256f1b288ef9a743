/*
 * Keeps a live subscription on a list of relays until told to stop. run_watch blocks its caller
 * and gives each relay a thread, which connects, subscribes and reconnects with a growing wait.
 * Frames from the link go through handle_watch_frame, which changes the connection's state and
 * acts outward through a sink; verified events then pass the sender and id checks on their way to
 * the event callback. The threads share the status and the set of seen ids, each behind its own
 * lock, and the callbacks run after the status lock is released.
 */
#include "watch/watch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <exception>
#include <random>
#include <thread>

#include "crypto/aead.hpp"
#include "exchange/grant_journal.hpp"
#include "nip59/gift_wrap.hpp"
#include "peer/ids.hpp"
#include "relay/connection.hpp"
#include "relay/fetch.hpp"
#include "relay/message.hpp"
#include "relay/pool.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw {

using std::chrono::milliseconds;

namespace {

OJson opt_text(const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(nullptr); }

void report(const WatchStatusFn& on_status, const WatchStatus& copy) {
  if (on_status) on_status(copy);
}

// The watch's side of the relay's link: its requests and AUTH go through the link, which the
// process's reads of the relay share.
class LiveSink final : public WatchFrameSink {
 public:
  LiveSink(LinkClient& link, const WatchRunContext& ctx, const std::string& url)
      : link_(link), ctx_(ctx), url_(url) {}
  Status send(const Json& message) override {
    const std::string name = message.is_array() && !message.empty() && message[0].is_string() ? message[0].get<std::string>() : "";
    if (name == "REQ" && message.size() >= 3 && message[1].is_string())
      link_.request(message[1].get<std::string>(), message[2], ctx_.timing.connect_timeout);
    else if (name == "CLOSE" && message.size() >= 2 && message[1].is_string())
      link_.close(message[1].get<std::string>());
    else
      link_.send(message);
    // Always ok: a lost or failed connection shows up in run_connection as an item of
    // link->next(), not as a failed send.
    return ok_status();
  }
  void state(std::string_view state, std::string_view message) override {
    set_watch_relay_state(ctx_.status, url_, state, message, ctx_.on_status);
  }
  void event(const Event& ev) override { dispatch_watch_event(ev, ctx_, url_); }

 private:
  // Held by reference: the sink lives on run_connection's stack, within the lifetime of all three.
  LinkClient& link_;
  const WatchRunContext& ctx_;
  const std::string& url_;
};

// How a connection ended: with stopped set the relay loop finishes, otherwise error becomes the
// relay's message and the loop reconnects.
struct ConnectionEnd {
  bool stopped = false;
  std::string error;
};

// The link is shared and may go on serving others, so the watch takes back its own two
// subscriptions when it stops.
ConnectionEnd stop_path(LinkClient& link, const WatchConnection& wc) {
  link.close(wc.priv_id);
  link.close(wc.pub_id);
  return {true, {}};
}

// One connection, from connect to its error or the stop, on the relay's link.
ConnectionEnd run_connection(const std::string& url, const WatchRunContext& ctx) {
  const WatchTiming& t = ctx.timing;
  auto link = relay_link_join(url, pubkey_hex(ctx.keys), true);
  WatchConnection wc = new_watch_connection(url, ctx.own, relay_debug_on());
  LiveSink sink(*link, ctx, url);
  (void)sink.send(req_message(wc.priv_id, wc.priv_filter));
  (void)sink.send(req_message(wc.pub_id, wc.pub_filter));
  auto pinged = RelayClock::now();
  for (;;) {
    // Polled once a turn, and next() below is given a deadline of read_timeout, so a quiet relay
    // does not hold up the stop or the pings for longer than about that.
    if (ctx.stop()) return stop_path(*link, wc);
    if (RelayClock::now() - pinged >= t.ping_interval) {
      link->ping();
      pinged = RelayClock::now();
    }
    auto item = link->next(RelayClock::now() + t.read_timeout);
    if (!item) continue;
    switch (item->kind) {
      case LinkItem::Kind::Frame: {
        if (!item->msg) break;
        // Written back to text because handle_watch_frame takes a raw frame and parses it itself.
        const std::string text = dump_compact(item->msg->items);
        if (wc.debug) relay_debug_line(fmt::format("[dbg] live {}: {}\n", hide_url_userinfo(url), utf8_prefix(text, 120)));
        if (auto st = handle_watch_frame(wc, ctx.keys, text, sink); !st) return {false, st.error()};
        break;
      }
      case LinkItem::Kind::AuthOk:
        // Another user of the connection signed in: both subscriptions are asked again.
        if (!wc.authed && !wc.pending_auth) {
          // With an AUTH of our own still out this is skipped, since the relay's OK to it does the
          // same work in handle_watch_frame.
          sink.state("auth-ok", "");
          wc.priv_closed.reset();
          (void)sink.send(req_message(wc.priv_id, wc.priv_filter));
          (void)sink.send(req_message(wc.pub_id, wc.pub_filter));
          // From here on new challenges are ignored, and a CLOSED that asks for AUTH counts as a
          // refusal.
          wc.authed = true;
        }
        break;
      case LinkItem::Kind::Lost:
        // Asked before the error is reported, so a link that goes down during the stop ends as
        // "stopped" and not as "error".
        if (ctx.stop()) return {true, {}};
        return {false, item->closed_text};
      case LinkItem::Kind::ConnectFailed:
        if (ctx.stop()) return {true, {}};  // the stop abandoned the connect
        return {false, item->text};
      default:
        break;
    }
  }
}

}  // namespace

OJson to_json(const WatchRelayStatus& s) {
  OJson o = OJson::object();
  // The URL is masked only on the way out; the status itself keeps it whole, as relays are looked
  // up by exact comparison with it.
  o["url"] = hide_url_userinfo(s.url);
  o["state"] = s.state;
  o["message"] = hide_url_secrets(s.message, s.url);
  o["lastEventAt"] = opt_text(s.lastEventAt);
  return o;
}

OJson to_json(const WatchStatus& s) {
  OJson o = OJson::object();
  o["running"] = s.running;
  OJson relays = OJson::array();
  for (const auto& r : s.relays) relays.push_back(to_json(r));
  o["relays"] = std::move(relays);
  o["lastEventAt"] = opt_text(s.lastEventAt);
  o["startedAt"] = opt_text(s.startedAt);
  return o;
}

void set_watch_relay_state(SharedWatchStatus& status, std::string_view url, std::string_view state,
                           std::string_view message, const WatchStatusFn& on_status) {
  // Copied under the lock and reported after it is released, so a slow callback does not hold up
  // the other relay threads, and one that reads the status does not wait on its own thread's lock.
  std::optional<WatchStatus> copy;
  if (auto lk = status.lock_unless_poisoned()) {
    for (auto& r : (*lk)->relays) {
      if (r.url == url) {
        r.state = std::string(state);
        r.message = std::string(message);
        break;
      }
    }
    copy = **lk;
  }
  if (copy) report(on_status, *copy);
}

// Looks the id up by a shortened digest, so an entry takes the same room however long the id is. A
// repeat does not renew its place: with room for two, the ids a, b, a, c push out a, and a would
// then count as new again.
bool WatchSeen::first_sight(std::string_view id) {
  const Digest32 d = sha256(as_bytes(id));
  Key k;
  std::copy_n(d.begin(), k.size(), k.begin());
  // Iterators of a std::set stay valid while other elements come and go, which lets order_ hold
  // them as the queue of arrival.
  auto [it, fresh] = keys_.insert(k);
  if (!fresh) return false;
  order_.push_back(it);
  if (order_.size() > max_) {
    // The key is erased through the iterator at the front, so this must come before the pop.
    keys_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

namespace {

// True the first time a run meets `id`; a poisoned set lets everything through.
bool first_sight(WatchSeenSet& seen, const std::string& id) {
  auto lk = seen.lock_unless_poisoned();
  return !lk || (*lk)->first_sight(id);
}

}  // namespace

std::optional<WatchEvent> watch_item_from_event(const Event& ev, const KeyPair& keys, std::string_view own,
                                                WatchSeenSet& seen) {
  if (ev.kind == 30081) {
    bool addressed = false;
    for (const auto& t : ev.tags) {
      if (t.size() >= 2 && t[0] == "p" && t[1] == own) {
        addressed = true;
        break;
      }
    }
    // The address is checked first, so events meant for others take no room in the seen-set.
    if (!addressed || !first_sight(seen, ev.id)) return std::nullopt;
    return WatchEvent{WatchQualification{ev}};
  }
  if (ev.kind != 1059) return std::nullopt;
  // A wrap that passes its checks is not put in the seen-set: when a relay hands it over again,
  // the event callback gets it again and has to cope with the repeat.
  auto rumor = gift_unwrap(keys, ev);
  if (!rumor) return std::nullopt;
  // Named once per run: a relay hands its stored wraps again after AUTH and on reconnection.
  auto refused = [&](std::string_view what, const Status& ids) -> std::optional<WatchEvent> {
    if (!first_sight(seen, ev.id)) return std::nullopt;
    return WatchEvent{WatchRefused{refusal_text(what, rumor->sender, ev.id, ids.error())}};
  };
  // The kind of the inner rumor decides, as the outer event is 1059 for all of them. In each case
  // the sender and address checks come first and the id checks second; only a failure of the
  // latter is reported upward, the rest is dropped silently.
  switch (rumor->kind) {
    case 30080:
      if (auto g = grant_from_wrap(*rumor, ev, own)) {
        if (auto ids = check_grant_ids(g->payload); !ids) return refused("грант", ids);
        return WatchEvent{WatchGrant{std::move(g->payload), ev}};
      }
      return std::nullopt;
    case 30079:
      if (auto r = request_from_wrap(*rumor, ev)) {
        if (auto ids = check_request_ids(r->payload); !ids) return refused("заявка на доступ", ids);
        return WatchEvent{WatchRequest{std::move(r->payload), ev}};
      }
      return std::nullopt;
    case 14:
      if (auto m = message_from_rumor(*rumor, own)) {
        if (auto ids = check_message_id(m->id); !ids) return refused("сообщение чата", ids);
        // The tag is unsigned 64-bit; capping it keeps a huge value from turning negative, and 0
        // stays free to mean no expiry.
        const int64_t expiry =
            rumor->expiration ? static_cast<int64_t>(std::min<uint64_t>(*rumor->expiration, INT64_MAX)) : 0;
        return WatchEvent{WatchMessage{std::move(*m), ev, expiry}};
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

void dispatch_watch_event(const Event& ev, const WatchRunContext& ctx, const std::string& url) {
  // Taken before the checks, so the stamp is the arrival and leaves out the time spent unwrapping.
  const std::string now = rfc3339_now();
  auto item = watch_item_from_event(ev, ctx.keys, ctx.own, ctx.seen);
  if (!item) return;
  // Reached by refused items too, but not by dropped events. The status callback is not called
  // here; it sees the new time with the relay's next state change.
  if (auto lk = ctx.status.lock_unless_poisoned()) {
    (*lk)->lastEventAt = now;
    for (auto& r : (*lk)->relays) {
      if (r.url == url) {
        r.lastEventAt = now;
        break;
      }
    }
  }
  if (ctx.on_event) ctx.on_event(*item);
}

WatchConnection new_watch_connection(std::string_view url, std::string_view own, bool debug) {
  const int64_t nanos = unix_now_nanos();
  // A clock set before 1970 gives 0 rather than a minus sign in the ids. Otherwise
  // 1700000000123456789 ns becomes "tw-priv-1700000000123"; the prefix alone tells the pair apart.
  const int64_t ms = nanos < 0 ? 0 : nanos / 1000000;
  WatchConnection c;
  c.url = std::string(url);
  c.priv_id = fmt::format("tw-priv-{}", ms);
  c.pub_id = fmt::format("tw-pub-{}", ms);
  c.priv_filter = Json{{"kinds", Json::array({1059})}, {"#p", Json::array({std::string(own)})}, {"limit", 200}};
  c.pub_filter = Json{{"kinds", Json::array({30081})}, {"#p", Json::array({std::string(own)})}, {"limit", 50}};
  c.debug = debug;
  return c;
}

namespace {

Status answer_challenge(WatchConnection& c, const KeyPair& keys, std::string_view challenge, WatchFrameSink& sink) {
  TW_TRY(Event auth, build_auth_event(keys, c.url, challenge));
  // Remembered before the send, because the relay's OK is recognised by this id.
  c.pending_auth = auth.id;
  sink.state("auth", "NIP-42");
  return sink.send(auth_message(event_to_value(auth)));
}

}  // namespace

// Handles a frame by its label. A failure, which ends the connection, comes from an AUTH refused
// with no retry left, from the public subscription being closed for good, or from an AUTH that
// cannot be built or sent; anything unexpected is passed over.
Status handle_watch_frame(WatchConnection& c, const KeyPair& keys, std::string_view text, WatchFrameSink& sink) {
  auto m = parse_relay_message(text);
  if (!m) return ok_status();
  // The second element means different things by label: a subscription id in EOSE, EVENT and
  // CLOSED, an event id in OK, the challenge in AUTH.
  const auto sub = m->text_at(1);
  const bool ours = sub && (*sub == c.priv_id || *sub == c.pub_id);
  if (m->name == "OK") {
    // An OK to some other event on the connection says nothing about our AUTH.
    if (!c.pending_auth || !sub || *sub != *c.pending_auth) return ok_status();
    // Anything but a boolean true counts as a refusal.
    if (m->at(2).is_boolean() && m->at(2).get<bool>()) {
      c.pending_auth.reset();
      c.newer_challenge.reset();
      sink.state("auth-ok", "");
      // Both subscriptions are asked again; a gift-wrap refusal before the AUTH no longer stands.
      c.priv_closed.reset();
      TW_CHECK(sink.send(req_message(c.priv_id, c.priv_filter)));
      TW_CHECK(sink.send(req_message(c.pub_id, c.pub_filter)));
      c.authed = true;
      return ok_status();
    }
    // Refused while the relay had moved its challenge on: the newest one is answered, once.
    if (c.newer_challenge && !c.auth_retried) {
      // Say challenge A was signed and B came before the answer: when A is refused, B is signed.
      // If B is refused as well, this flag makes the next refusal end the connection, even if a
      // third challenge has come by then.
      c.auth_retried = true;
      // Moved out before the reset, as answer_challenge reads it through a view.
      const std::string challenge = std::move(*c.newer_challenge);
      c.newer_challenge.reset();
      return answer_challenge(c, keys, challenge, sink);
    }
    auto reason = m->text_at(3);
    return errf("релей отклонил AUTH: {}", reason ? *reason : std::string_view());
  }
  if (m->name == "EOSE") {
    if (!ours) return ok_status();
    // Set by either subscription; the CLOSED branch uses it to tell whether a refusal may be shown
    // at once.
    c.eose = true;
    (*sub == c.priv_id ? c.priv_eose : c.pub_eose) = true;
    // A relay that refused the gift wraps is not online for them however the rest goes, and one
    // is online only once both subscriptions have answered.
    if (c.priv_closed) sink.state("error", *c.priv_closed);
    else if (c.priv_eose && c.pub_eose) sink.state("online", "");
    return ok_status();
  }
  if (m->name == "AUTH") {
    if (!sub || sub->empty() || c.authed) return ok_status();
    // One AUTH a connection: a challenge while it is out is kept for a refusal, never signed.
    if (c.pending_auth) {
      c.newer_challenge = std::string(*sub);
      return ok_status();
    }
    return answer_challenge(c, keys, *sub, sink);
  }
  if (m->name == "EVENT") {
    if (!ours || m->size() < 3) return ok_status();
    auto ev = event_from_value(m->at(2));
    // The sink is promised verified events, so the check belongs before the hand-over. Kind and
    // address are left to watch_item_from_event.
    if (!ev || !verify_event(*ev)) return ok_status();
    sink.event(*ev);
    return ok_status();
  }
  if (m->name == "CLOSED") {
    if (!sub) return ok_status();
    const std::string reason = closed_reason(*m);
    if (!ours) return ok_status();
    // Closed until the node authenticates: the relay's challenge is answered and both
    // subscriptions asked again once the AUTH is taken.
    const bool auth_required = is_auth_required(reason);
    // The subscription is not marked as refused and the connection stays up; the requests are
    // repeated when the OK arrives.
    if (auth_required && !c.authed) {
      sink.state("auth", "NIP-42");
      return ok_status();
    }
    // Asked again after the AUTH it took: not signed again on this connection, named.
    const std::string_view again = auth_required ? "релей снова просит AUTH после принятого и " : "релей ";
    if (*sub == c.priv_id) {
      if (c.debug)
        relay_debug_line(fmt::format("[dbg] live {}: приватная подписка закрыта: {}\n", hide_url_userinfo(c.url), reason));
      // Refused for another reason than AUTH, or after it: the connection stays for the open
      // items, the relay is named with its reason once (or as soon as) it has answered them.
      c.priv_closed = fmt::format("{}закрыл подписку на обёртки: {}", again, reason);
      // Before the first EOSE the reason only waits in priv_closed, and the EOSE branch reports
      // it.
      if (c.eose) sink.state("error", *c.priv_closed);
      return ok_status();
    }
    // Unlike the private one, a closed public subscription ends the connection, so the relay loop
    // backs off and subscribes afresh.
    if (*sub == c.pub_id) return errf("{}закрыл подписку: {}", again, reason);
  }
  return ok_status();
}

milliseconds watch_jitter(milliseconds backoff) {
  // One generator for each thread needs no lock, and separate seeds keep relays that failed
  // together from reconnecting in step.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The distribution needs an upper bound not below 0, hence the clamp. A back-off of 1000 ms
  // gives 0..250.
  const int64_t top = backoff.count() < 0 ? 0 : backoff.count() / 4;
  std::uniform_int_distribution<int64_t> dist(0, top);
  return milliseconds(dist(rng));
}

milliseconds next_watch_backoff(milliseconds backoff, std::chrono::nanoseconds lasted, const WatchTiming& timing) {
  if (lasted >= timing.long_connection) return timing.backoff_start;
  // With the defaults: 1000, 2000, 4000, 8000, 16000, then 30000 from there on. Jitter is added on
  // top, so a real wait can reach 37500 ms.
  return std::min(backoff * 2, timing.backoff_max);
}

void watch_relay_loop(const std::string& url, const WatchRunContext& ctx) {
  auto set = [&](std::string_view state, std::string_view message) {
    set_watch_relay_state(ctx.status, url, state, message, ctx.on_status);
  };
  const WatchTiming& t = ctx.timing;
  if (ctx.stop()) return set("stopped", "");
  milliseconds backoff = t.backoff_start;
  for (;;) {
    set("connecting", "");
    const auto started = RelayClock::now();
    ConnectionEnd end = run_connection(url, ctx);
    if (end.stopped) return set("stopped", "");
    // Counts from before the connect and ends before the wait, so waiting never makes a connection
    // look long.
    const auto lasted = RelayClock::now() - started;
    set("error", end.error);
    // Waits by the current back-off; what this connection's length changes applies from the
    // following wait on.
    const milliseconds wait = backoff + watch_jitter(backoff);
    if (t.on_backoff) t.on_backoff(wait);
    const auto deadline = RelayClock::now() + wait;
    for (;;) {
      if (ctx.stop()) return set("stopped", "");
      const auto now = RelayClock::now();
      if (now >= deadline) break;
      // Short steps let the stop be noticed within about wait_step, and the smaller of the two
      // keeps the last sleep from running past the deadline.
      std::this_thread::sleep_for(std::min<RelayClock::duration>(t.wait_step, deadline - now));
    }
    backoff = next_watch_backoff(backoff, lasted, t);
    if (ctx.stop()) return set("stopped", "");
  }
}

namespace {

// One relay's thread with its own stop flag, so that it can leave a running watch alone.
struct RelayRun {
  // Kept behind a unique_ptr because its address must not change: the stop predicate, the context
  // and the thread all refer to this object. The thread has to be joined before it is destroyed.
  explicit RelayRun(std::string u) : url(std::move(u)) {}
  std::string url;
  std::atomic<bool> dropped{false};
  WatchStopFn stop;
  std::unique_ptr<WatchRunContext> ctx;
  std::thread thread;
};
using RelayRuns = std::vector<std::unique_ptr<RelayRun>>;

void start_relay(RelayRuns& runs, const std::string& url, const WatchRunContext& base) {
  RelayRun& run = *runs.emplace_back(std::make_unique<RelayRun>(url));
  // Ends this relay alone when it is dropped, or together with the rest when the whole run stops.
  run.stop = [&run, &base] { return run.dropped.load() || base.stop(); };
  run.ctx = std::make_unique<WatchRunContext>(WatchRunContext{base.keys, base.own, base.seen, base.status, run.stop,
                                                              base.on_status, base.on_event, base.timing});
  // If the system gives no thread, the run stays in the list without one, which is why the joins
  // ask joinable() first.
  try {
    run.thread = std::thread([&run] {
      // An exception leaving a thread's function would terminate the process; caught here, it ends
      // only this relay's watching and is shown as its state.
      try {
        watch_relay_loop(run.url, *run.ctx);
      } catch (const std::exception& e) {
        set_watch_relay_state(run.ctx->status, run.url, "error", e.what(), run.ctx->on_status);
      } catch (...) {
        set_watch_relay_state(run.ctx->status, run.url, "error", "сбой потока релея", run.ctx->on_status);
      }
    });
  } catch (const std::exception& e) {
    set_watch_relay_state(base.status, url, "error", fmt::format("не удалось запустить поток: {}", e.what()),
                          base.on_status);
  }
}

bool listed(const std::vector<std::string>& urls, std::string_view url) {
  return std::find(urls.begin(), urls.end(), url) != urls.end();
}

// The run takes up a changed relay list: dropped relays end first (their threads joined), the
// status lists the new relays in order, then the added ones start.
void follow_relays(RelayRuns& runs, const std::vector<std::string>& next, const WatchRunContext& base) {
  // Repeated URLs are merged, so a relay gets one row and one thread.
  std::vector<std::string> wanted;
  for (const auto& u : next)
    if (!listed(wanted, u)) wanted.push_back(u);
  // All flags are raised before the first join, so the dropped relays wind down side by side and
  // the wait is for the slowest, not for their sum.
  for (auto& r : runs)
    if (!listed(wanted, r->url)) r->dropped = true;
  for (auto& r : runs)
    if (r->dropped && r->thread.joinable()) r->thread.join();
  std::erase_if(runs, [](const auto& r) { return r->dropped.load(); });

  std::optional<WatchStatus> copy;
  if (auto lk = base.status.lock_unless_poisoned()) {
    // A relay that stays keeps its row with state and last event time. The rows are in place
    // before new threads start, since set_watch_relay_state updates existing rows and adds none.
    std::vector<WatchRelayStatus> rows;
    for (const auto& u : wanted) {
      auto& old = (*lk)->relays;
      auto it = std::find_if(old.begin(), old.end(), [&](const WatchRelayStatus& r) { return r.url == u; });
      rows.push_back(it != old.end() ? *it : WatchRelayStatus{u, "connecting", "", std::nullopt});
    }
    (*lk)->relays = std::move(rows);
    copy = **lk;
  }
  if (copy) report(base.on_status, *copy);
  for (const auto& u : wanted) {
    const bool running = std::any_of(runs.begin(), runs.end(), [&](const auto& r) { return r->url == u; });
    if (!running) start_relay(runs, u, base);
  }
}

}  // namespace

void run_watch(const std::vector<std::string>& urls, std::string_view own_hex, const KeyPair& keys,
               const WatchStopFn& stop, const WatchStatusFn& on_status, SharedWatchStatus& status,
               const WatchEventFn& on_event, const WatchTiming& timing, const WatchRelaysFn& relays) {
  std::optional<WatchStatus> copy;
  if (auto lk = status.lock_unless_poisoned()) {
    (*lk)->running = true;
    (*lk)->startedAt = rfc3339_now();
    (*lk)->relays.clear();
    for (const auto& u : urls) (*lk)->relays.push_back(WatchRelayStatus{u, "connecting", "", std::nullopt});
    copy = **lk;
  } else {
    // With the status poisoned the run ends here, before a thread or a callback.
    return;
  }
  report(on_status, *copy);

  // Lives for one run and is shared by its relays, so a qualification arriving from two of them is
  // handed up once. The threads refer to it and to ctx on this stack, so the function must not
  // return before the joins.
  WatchSeenSet seen(timing.seen_max);
  WatchRunContext ctx{keys, std::string(own_hex), seen, status, stop, on_status, on_event, timing};
  RelayRuns runs;
  runs.reserve(urls.size());
  for (const auto& url : urls) start_relay(runs, url, ctx);
  if (relays) {
    // Only this thread touches runs, so the list needs no lock. A dropped relay is joined inside
    // follow_relays, which delays the next look at the list.
    while (!stop()) {
      if (auto next = relays()) follow_relays(runs, *next, ctx);
      std::this_thread::sleep_for(timing.wait_step);
    }
  }
  for (auto& r : runs)
    if (r->thread.joinable()) r->thread.join();

  copy.reset();
  if (auto lk = status.lock_unless_poisoned()) {
    (*lk)->running = false;
    // No relay thread is left to write by now, so "stopped" is final, also for a relay whose
    // thread ended early with an error.
    for (auto& r : (*lk)->relays) {
      r.state = "stopped";
      r.message.clear();
    }
    copy = **lk;
  }
  if (copy) report(on_status, *copy);
}

}  // namespace tw
