// Live watch: one long-lived connection per readable relay with a private subscription (gift
// wraps, kind 1059) and a public one (qualifications, kind 30081) addressed to the own key.
// Items that pass their sender checks go to the event callback as they arrive; each relay's
// state goes to the status callback. Reconnects with back-off and jitter, answers NIP-42 once
// a connection (again only when a refusal followed a newer challenge).
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <set>
#include <string_view>
#include <variant>
#include <vector>

#include "chat/chat.hpp"
#include "crypto/event.hpp"
#include "crypto/keys.hpp"
#include "exchange/access_requests.hpp"
#include "exchange/grant_format.hpp"
#include "util/guarded.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

struct WatchRelayStatus {
  std::string url;
  std::string state;    // connecting, auth, auth-ok, online, error, stopped
  std::string message;  // "NIP-42" for auth, the error text for error, else empty
  std::optional<std::string> lastEventAt;
};

struct WatchStatus {
  bool running = false;
  std::vector<WatchRelayStatus> relays;
  std::optional<std::string> lastEventAt;
  std::optional<std::string> startedAt;
};
OJson to_json(const WatchRelayStatus& s);
OJson to_json(const WatchStatus& s);

struct WatchMessage {
  MessagePayload payload;
  Event wrap;
  int64_t expiry = 0;  // the rumor's expiration tag, 0 without one
};
struct WatchRequest {
  RequestPayload payload;
  Event wrap;
};
struct WatchGrant {
  GrantPayload payload;
  Event wrap;
};
struct WatchQualification {
  Event event;
};
// A message for us whose ids are not in the shape nodes make: not stored, only named.
struct WatchRefused {
  std::string text;
};
using WatchEvent = std::variant<WatchMessage, WatchRequest, WatchGrant, WatchQualification, WatchRefused>;

using WatchStopFn = std::function<bool()>;
using WatchStatusFn = std::function<void(const WatchStatus&)>;
using WatchEventFn = std::function<void(const WatchEvent&)>;
using SharedWatchStatus = Guarded<WatchStatus>;
// Asked by the run every wait step, on the caller's thread: the new relay list when it has
// changed since the last answer, else none.
using WatchRelaysFn = std::function<std::optional<std::vector<std::string>>()>;

// How many ids the seen-set of a run keeps (about 5 MB).
inline constexpr std::size_t kWatchSeenMax = 65536;

// Ids of the qualifications and refused wraps handed upward during one run, each kept as the
// first 16 bytes of its SHA-256. A full set lets its oldest id go for a new one, so what came
// lately stays known however many distinct ids a flood brings.
class WatchSeen {
 public:
  explicit WatchSeen(std::size_t max = kWatchSeenMax) : max_(max == 0 ? 1 : max) {}
  // True the first time `id` comes while remembered; it is remembered from then on.
  bool first_sight(std::string_view id);
  std::size_t size() const { return order_.size(); }

 private:
  using Key = std::array<uint8_t, 16>;
  std::size_t max_;
  std::set<Key> keys_;  // ordered: no hash a peer could aim ids at
  std::deque<std::set<Key>::const_iterator> order_;
};
using WatchSeenSet = Guarded<WatchSeen>;

// The loop's clock constants. The defaults are the production values; tests and benchmarks
// shorten them.
struct WatchTiming {
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds read_timeout{1000};
  std::chrono::milliseconds ping_interval{25000};
  std::chrono::milliseconds backoff_start{1000};
  std::chrono::milliseconds backoff_max{30000};
  std::chrono::milliseconds long_connection{60000};  // a connection this long resets the back-off
  std::chrono::milliseconds wait_step{200};          // stop polling during a back-off wait
  std::size_t seen_max = kWatchSeenMax;              // the run's seen-set bound
  // Probe: each back-off wait (jitter included) as it begins.
  std::function<void(std::chrono::milliseconds)> on_backoff;
};

// What one relay thread shares with the run.
struct WatchRunContext {
  const KeyPair& keys;
  std::string own;  // 64 hex
  WatchSeenSet& seen;
  SharedWatchStatus& status;
  const WatchStopFn& stop;
  const WatchStatusFn& on_status;
  const WatchEventFn& on_event;
  const WatchTiming& timing;
};

// Blocks until every relay thread has ended (through the stop predicate). Callbacks and the
// predicate are called from the relay threads. With `relays`, the run follows the list it
// gives: a relay that left it is stopped and leaves the status, a new one gets its thread and
// starts "connecting"; the others keep their connections.
void run_watch(const std::vector<std::string>& urls, std::string_view own_hex, const KeyPair& keys,
               const WatchStopFn& stop, const WatchStatusFn& on_status, SharedWatchStatus& status,
               const WatchEventFn& on_event, const WatchTiming& timing = {}, const WatchRelaysFn& relays = {});

void watch_relay_loop(const std::string& url, const WatchRunContext& ctx);

// The first entry of `url` gets the state; the callback always gets a copy (nothing at all
// when the status mutex is poisoned).
void set_watch_relay_state(SharedWatchStatus& status, std::string_view url, std::string_view state,
                           std::string_view message, const WatchStatusFn& on_status);

// A verified event of either subscription: checked, time-stamped and handed upward.
void dispatch_watch_event(const Event& ev, const WatchRunContext& ctx, const std::string& url);
// The checks alone: the item an event gives, or none when it is dropped.
std::optional<WatchEvent> watch_item_from_event(const Event& ev, const KeyPair& keys, std::string_view own,
                                                WatchSeenSet& seen);

// One connection's protocol state.
struct WatchConnection {
  std::string url;
  std::string priv_id;  // "tw-priv-<ms>"
  std::string pub_id;   // "tw-pub-<ms>"
  Json priv_filter;
  Json pub_filter;
  bool authed = false;
  std::optional<std::string> pending_auth;     // the id of the AUTH sent, until its OK
  std::optional<std::string> newer_challenge;  // the newest challenge that came while it was out
  bool auth_retried = false;                   // the newest was answered after a refusal
  bool debug = false;
  bool eose = false;      // a subscription reached EOSE
  bool priv_eose = false;  // the gift-wrap subscription did
  bool pub_eose = false;   // the open one did
  // Set when the relay closed the gift-wrap subscription for another reason than AUTH: the
  // relay's state from then on ("error" with it) instead of "online".
  std::optional<std::string> priv_closed;
};
// Fresh ids from the wall clock (one stamp for both) and the two filters.
WatchConnection new_watch_connection(std::string_view url, std::string_view own, bool debug);

// What handling a frame does outside the protocol state.
class WatchFrameSink {
 public:
  virtual ~WatchFrameSink() = default;
  virtual Status send(const Json& message) = 0;
  virtual void state(std::string_view state, std::string_view message) = 0;
  virtual void event(const Event& ev) = 0;  // verified, from either subscription
};

// Handles one text frame of a live connection; a failure ends the connection with its text.
// Frames that are not relay messages, unknown labels and bad events are skipped.
Status handle_watch_frame(WatchConnection& c, const KeyPair& keys, std::string_view text, WatchFrameSink& sink);

// A uniformly random whole number of milliseconds in 0..backoff/4.
std::chrono::milliseconds watch_jitter(std::chrono::milliseconds backoff);
// The back-off after a wait: the start value after a long connection, else doubled up to the cap.
std::chrono::milliseconds next_watch_backoff(std::chrono::milliseconds backoff, std::chrono::nanoseconds lasted,
                                             const WatchTiming& timing);

}  // namespace tw
