// Reads of one relay on the process's link to it (relay/pool): several subscriptions side by
// side, each ending with EOSE, CLOSED, its byte cap, its deadline or the connection's failure.
// The link sends them as the relay allows and opens the connection when needed. A connection
// that ends after this session's requests had an answer (EOSE) on it is opened again for the
// ones still unanswered, which are asked again without it counting against them; one that ends
// before any answer fails the requests it carried.
//
// NIP-42: a `Private` session (the node's own gift wraps and the items addressed to it) signs in
// as soon as the relay offers a challenge and asks every open subscription again after the
// AUTH is taken (an EOSE that came meanwhile is not the end: the relay may have hidden what
// needs the AUTH). A `Public` session signs in only when the relay closes a subscription with
// "auth-required:", and asks again only that one: a challenge alone signs nothing. Time spent
// waiting for the key is not counted against the deadlines.
//
// Patience: a relay that keeps answering (events, EOSE, CLOSED of this session's requests) is
// given its time: a request's deadline moves to the last answer plus the idle time, up to a cap.
//
// Staged reads (read_staged): every subscription is asked within the whole of the polling
// stages; one that ends without EOSE (CLOSED, a failure) is asked again at once with the next
// stage's limit while time is left, and one still open when a stage's time-out passes is waited
// on for the next stages' time-outs, so a relay that answers within their sum is read in full.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "crypto/keys.hpp"
#include "relay/connection.hpp"
#include "relay/fetch.hpp"
#include "relay/relays.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

class VerifyPool;

enum class AuthPolicy { Public, Private };

// How one subscription ended, and what it read.
struct SubscriptionResult {
  std::vector<FetchedEvent> events;  // as received (not sorted), verified flags set
  FetchEnd end = FetchEnd::Timeout;
  std::string closed;                // the relay's reason with CLOSED
  std::optional<std::string> error;  // failed: the connection, the AUTH, a CLOSED after the AUTH
  uint64_t bytes = 0;                // of its EVENT messages
};

class LinkClient;
struct LinkItem;
struct RelayMessage;

class ReadSession {
 public:
  // `keys` may be null (no AUTH can be answered); `pool` checks events while reading.
  ReadSession(std::string url, AuthPolicy policy, KeySource* keys, VerifyPool* pool = nullptr);
  ~ReadSession();
  ReadSession(const ReadSession&) = delete;
  ReadSession& operator=(const ReadSession&) = delete;

  // A new subscription, asked on the next run (the connection opened then when needed, given
  // `connect_timeout`). It ends at `deadline` at the latest (see patience).
  std::size_t subscribe(const Json& filter, RelayClock::time_point deadline,
                        std::chrono::milliseconds connect_timeout, uint64_t max_bytes = UINT64_MAX);
  // While this session's requests are answered, a deadline moves to `idle` after the last
  // answer, never past `cap`. Off (zero idle) until set.
  void set_patience(std::chrono::milliseconds idle, RelayClock::time_point cap);
  // Reads until `done()` holds or no subscription is open; `on_end(sub)` runs as each ends and
  // may subscribe again.
  void run(const std::function<bool()>& done, const std::function<void(std::size_t)>& on_end = {});
  // Reads until `sub` has ended.
  void run_until(std::size_t sub, const std::function<void(std::size_t)>& on_end = {});
  bool ended(std::size_t sub) const;
  // The result of an ended subscription (its events moved out).
  SubscriptionResult take(std::size_t sub);

 private:
  struct Sub;
  void ask_pending();
  void send_req(std::size_t i);
  void end_sub(std::size_t i, FetchEnd end);
  void take_item(LinkItem& item);
  void handle(RelayMessage& m, std::size_t bytes);
  void send_auth();
  void after_auth_ok();
  void auth_refused(const std::string& why);
  void lost(const LinkItem& item);
  void moved_off_crowded_link();
  void closed_auth_required(std::size_t i, const std::string& reason);
  RelayClock::time_point effective_deadline(const Sub& s) const;

  enum class Auth { None, Sent, Ok, Refused };
  std::string url_;
  AuthPolicy policy_;
  KeySource* keys_;
  VerifyPool* pool_;
  std::unique_ptr<LinkClient> link_;
  std::vector<std::unique_ptr<Sub>> subs_;
  std::map<std::string, std::size_t> ids_;  // every request id of this session
  std::vector<std::size_t> just_ended_;
  uint64_t next_id_ = 0;
  Auth auth_ = Auth::None;
  bool challenge_ = false;      // the connection has offered one
  std::string auth_refusal_;
  bool answered_ = false;       // an EOSE of ours came on the current connection
  bool own_link_ = false;       // moved off a link whose places a live watch holds
  std::chrono::nanoseconds key_wait_{0};
  std::chrono::milliseconds idle_{0};
  RelayClock::time_point cap_{};
  RelayClock::time_point heard_{};  // the last answer to one of ours
};

// One query of a staged read: its filter (with `stage_limit` its "limit" is each stage's), what
// every attempt read (ids once), and how the last attempt ended.
struct StagedQuery {
  Json filter;
  bool stage_limit = false;
  uint64_t max_bytes = UINT64_MAX;
  std::vector<FetchedEvent> events;
  std::unordered_set<std::string> seen;
  bool answered = false;                 // an attempt ended with EOSE
  std::optional<std::string> failed;     // the last attempt failed: why
  std::string miss;                      // the last attempt ended before EOSE: why
  uint32_t attempts = 0;
  // Called on the reading thread with the new events of each attempt as it ends.
  std::function<void(std::vector<FetchedEvent>&&)> sink;
};

// The longest a read of one relay goes on while the relay keeps answering.
inline constexpr std::chrono::milliseconds kRelayReadCap{60000};

// Deadlines of a staged read: every stage starts at `start`; the whole read ends at the sum of
// the stages' time-outs, or while the relay keeps answering, up to `cap` after the start.
struct StagePlan {
  std::vector<PollStage> stages;
  RelayClock::time_point start = RelayClock::now();
  std::chrono::milliseconds cap = kRelayReadCap;
  RelayClock::time_point end() const;
  std::chrono::milliseconds total() const;
};

// Sends every query on `session` and reads until each has answered or the plan's time is out
// (see above). Never fails: each query says how it ended.
void read_staged(ReadSession& session, std::vector<StagedQuery>& queries, const StagePlan& plan);
// Starts the queries on the session; `on_end` of a run asks a query again while time is left.
// For a caller that runs the session itself (beside paged reads).
class StagedReads {
 public:
  StagedReads(ReadSession& session, std::vector<StagedQuery>& queries, const StagePlan& plan);
  // To hand to ReadSession::run as `on_end`.
  void ended(std::size_t sub);
  bool done() const;
  // Runs the session until every query is done.
  void finish();

 private:
  void ask(std::size_t q);
  ReadSession& s_;
  std::vector<StagedQuery>& queries_;
  const StagePlan& plan_;
  std::map<std::size_t, std::size_t> sub_of_;  // subscription -> query
  std::size_t open_ = 0;
};

}  // namespace tw
