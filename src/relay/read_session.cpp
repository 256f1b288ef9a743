/*
 * Runs the subscriptions of one relay through a single loop, run(). subscribe() just records a
 * Sub; the loop hands ended ones to the callback, asks pending ones, expires overdue ones and
 * takes the next item from the link, which take_item() turns into state changes. Endings go
 * through end_sub(), which queues an index in just_ended_ instead of calling out, and take() then
 * collects the events. The AUTH state belongs to the current connection and starts again when that
 * is lost or replaced. Staged reads sit on top: an attempt is a new subscription, and
 * StagedReads::ended() decides whether another follows.
 */
#include "relay/read_session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "relay/message.hpp"
#include "relay/pool.hpp"
#include "relay/verify_pool.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw {

using std::chrono::milliseconds;

// One subscription, across all the requests made for it. With no flag set it waits for
// ask_pending(); from there it goes to requested, then sent, and may fall back to the start or to
// waiting_auth before it ends. Entries stay in subs_ for the session's life, so an index remains
// valid.
struct ReadSession::Sub {
  std::string id;              // the id of its current request
  Json filter;
  RelayClock::time_point deadline;
  milliseconds connect_timeout{0};
  // What is left of the byte budget: handle() subtracts from it, and a repeated request goes on
  // with the remainder.
  uint64_t max_bytes = UINT64_MAX;
  bool requested = false;      // handed to the link (waiting for a place, or sent)
  bool sent = false;           // its current request went out
  bool ended = false;
  bool taken = false;
  bool waiting_auth = false;   // closed "auth-required": asked again once the AUTH is taken
  bool after_auth = false;     // its current request went out after the AUTH was taken
  bool held_eose = false;      // an EOSE that came while the AUTH was on its way (Private)
  std::deque<FetchedEvent> events;  // stable addresses while the pool checks them
  // Events not yet handed to the pool, pointing into the deque above, where push_back leaves
  // existing elements in place.
  std::vector<FetchedEvent*> group;
  std::unique_ptr<VerifyPool::Batch> batch;
  // Kept across repeated requests, so events sent again after an AUTH or a reconnect are not
  // stored twice.
  std::unordered_set<std::string> seen;
  SubscriptionResult result;
};

namespace {
// Events per hand-over to the pool. With 70 events, two groups of 32 go out while reading and
// take() sends the remaining 6.
constexpr std::size_t kVerifyGroup = 32;
}  // namespace

ReadSession::ReadSession(std::string url, AuthPolicy policy, KeySource* keys, VerifyPool* pool)
    : url_(std::move(url)),
      policy_(policy),
      keys_(keys),
      pool_(pool),
      link_(relay_link_join(url_, keys ? keys->identity() : std::string())) {}

// Groups given to the pool point into the events of the Subs, so the batches must be waited for
// before the Subs are destroyed.
ReadSession::~ReadSession() {
  link_.reset();  // closes what is still open of ours
  for (auto& s : subs_)
    if (s->batch) s->batch->wait();
}

// Sends nothing itself, so it can be called from an on_end callback inside run(). Subs are held by
// pointer, so references to them survive the growth of subs_.
std::size_t ReadSession::subscribe(const Json& filter, RelayClock::time_point deadline, milliseconds connect_timeout,
                                   uint64_t max_bytes) {
  auto s = std::make_unique<Sub>();
  s->filter = filter;
  s->deadline = deadline;
  s->connect_timeout = connect_timeout;
  s->max_bytes = max_bytes;
  if (pool_) s->batch = std::make_unique<VerifyPool::Batch>();
  subs_.push_back(std::move(s));
  return subs_.size() - 1;
}

void ReadSession::set_patience(milliseconds idle, RelayClock::time_point cap) {
  idle_ = idle;
  cap_ = cap;
}

bool ReadSession::ended(std::size_t sub) const { return sub < subs_.size() && subs_[sub]->ended; }

// The index must be valid. The last partial group is checked here, and the wait has to come before
// the events are moved, because the pool works on them in place.
SubscriptionResult ReadSession::take(std::size_t i) {
  Sub& s = *subs_[i];
  if (!s.group.empty()) {
    pool_->check(std::move(s.group), *s.batch);
    s.group.clear();
  }
  if (s.batch) s.batch->wait();
  SubscriptionResult r = std::move(s.result);
  r.events.assign(std::make_move_iterator(s.events.begin()), std::make_move_iterator(s.events.end()));
  s.events.clear();
  s.taken = true;
  return r;
}

// Patience can lengthen a deadline but not shorten it. With a deadline at 10 s, idle 10 s and cap
// 60 s, an answer at 7 s gives 17 s and one at 55 s gives 60 s. heard_ is shared, so an answer to
// one subscription extends the others too. The key wait is added last and may pass the cap.
RelayClock::time_point ReadSession::effective_deadline(const Sub& s) const {
  RelayClock::time_point d = s.deadline;
  if (idle_.count() > 0 && heard_ != RelayClock::time_point{}) d = std::max(d, std::min(cap_, heard_ + idle_));
  return d + std::chrono::duration_cast<RelayClock::duration>(key_wait_);
}

// Ends a subscription once; later calls change nothing, so the first outcome stands. The callback
// is left to run(), so callers can go on looping over subs_.
void ReadSession::end_sub(std::size_t i, FetchEnd end) {
  Sub& s = *subs_[i];
  if (s.ended) return;
  s.ended = true;
  s.result.end = end;
  s.waiting_auth = false;
  s.held_eose = false;
  if (s.requested) link_->close(s.id);
  s.requested = false;
  s.sent = false;
  just_ended_.push_back(i);
}

// Gives the subscription a fresh id while the old ones stay in ids_. Late events of an earlier
// request therefore still count, while its EOSE or CLOSED is told apart by the id.
void ReadSession::send_req(std::size_t i) {
  Sub& s = *subs_[i];
  if (s.requested) link_->close(s.id);
  s.id = fmt::format("tw-{}-{}", unix_now_nanos() / 1000000, next_id_++);
  ids_[s.id] = i;
  s.requested = true;
  s.sent = false;
  s.after_auth = false;
  s.held_eose = false;
  const auto now = RelayClock::now();
  const auto left = std::chrono::duration_cast<milliseconds>(effective_deadline(s) - now);
  // The smaller of the connect time-out and the time left: 4000 ms with 2500 ms left gives 2500.
  // Zero means no separate limit. The floor of 1 ms below covers a deadline that passes in the
  // meantime.
  const auto timeout = s.connect_timeout.count() > 0 ? std::min(s.connect_timeout, left) : left;
  link_->request(s.id, s.filter, std::max(timeout, milliseconds(1)));
}

// Those waiting for the AUTH are skipped here; after_auth_ok() or a lost connection brings them
// back.
void ReadSession::ask_pending() {
  const auto now = RelayClock::now();
  for (std::size_t i = 0; i < subs_.size(); ++i) {
    Sub& s = *subs_[i];
    if (s.ended || s.requested || s.waiting_auth) continue;
    // Unasked subscriptions past their deadline end unasked.
    if (effective_deadline(s) <= now) {
      end_sub(i, FetchEnd::Timeout);
      continue;
    }
    send_req(i);
  }
}

void ReadSession::send_auth() {
  // Auth::None is required, so one connection gets one sign-in; lost() and a change of link allow
  // another.
  if (!keys_ || !keys_->present() || !challenge_ || auth_ != Auth::None) return;
  const auto asked = RelayClock::now();
  auto k = keys_->get();
  // Waiting for the key is not the relay's time.
  key_wait_ += RelayClock::now() - asked;
  // auth_ stays None here, so a later challenge or "auth-required" tries the key again.
  if (!k) {
    // The key cannot be had: whoever waits for the AUTH fails with why.
    for (std::size_t i = 0; i < subs_.size(); ++i)
      if (!subs_[i]->ended && subs_[i]->waiting_auth) {
        subs_[i]->result.error = k.error();
        end_sub(i, FetchEnd::Closed);
      }
    return;
  }
  auth_ = Auth::Sent;
  link_->sign_in(**k);
}

void ReadSession::after_auth_ok() {
  auth_ = Auth::Ok;
  for (std::size_t i = 0; i < subs_.size(); ++i) {
    Sub& s = *subs_[i];
    if (s.ended || s.after_auth) continue;
    // Public: only what the relay closed for want of the AUTH. Private: every open subscription,
    // what it read kept.
    if (!s.waiting_auth && policy_ == AuthPolicy::Public) continue;
    // One that was not requested yet needs nothing here: ask_pending() will send it.
    if (!s.requested && !s.waiting_auth) continue;
    s.waiting_auth = false;
    send_req(i);
  }
}

void ReadSession::auth_refused(const std::string& why) {
  auth_ = Auth::Refused;
  auth_refusal_ = why;
  for (std::size_t i = 0; i < subs_.size(); ++i) {
    Sub& s = *subs_[i];
    if (s.ended) continue;
    // A Private request already sent fails too, even with its EOSE held, since what it read may be
    // incomplete without the AUTH. Requests still queued are left to run.
    if (s.waiting_auth || (policy_ == AuthPolicy::Private && s.sent)) {
      s.result.error = auth_refusal_;
      end_sub(i, FetchEnd::Closed);
    }
  }
}

void ReadSession::closed_auth_required(std::size_t i, const std::string& reason) {
  Sub& s = *subs_[i];
  // The request already went out signed in, so asking again would only repeat the refusal.
  if (s.after_auth) {
    s.result.error = fmt::format("релей не отдаёт события и после AUTH: {}", reason);
    end_sub(i, FetchEnd::Closed);
    return;
  }
  // Without a key the relay's reason is reported as an ordinary CLOSED, not as an error.
  if (!keys_ || !keys_->present()) {
    s.result.closed = reason;
    end_sub(i, FetchEnd::Closed);
    return;
  }
  link_->close(s.id);
  s.requested = false;
  s.sent = false;
  // Set before the switch, because send_auth() may fail at once and ends just those marked as
  // waiting.
  s.waiting_auth = true;
  switch (auth_) {
    // The AUTH was taken after this request went out, so a new request is enough.
    case Auth::Ok:
      s.waiting_auth = false;
      send_req(i);
      break;
    case Auth::None:
      send_auth();  // or, without a challenge yet, when it comes
      break;
    case Auth::Sent:
      break;
    case Auth::Refused:
      s.result.error = auth_refusal_;
      end_sub(i, FetchEnd::Closed);
      break;
  }
}

void ReadSession::lost(const LinkItem& item) {
  // Read before the reset: one EOSE earns one reconnect. If the next connection ends without an
  // EOSE, its requests fail, so a relay that keeps dropping cannot cause endless retries.
  const bool again = answered_;
  answered_ = false;
  auth_ = Auth::None;
  challenge_ = false;
  for (std::size_t i = 0; i < subs_.size(); ++i) {
    Sub& s = *subs_[i];
    // Requests still queued in the link were not carried by this connection and are left as they
    // are.
    if (s.ended || (!s.sent && !s.waiting_auth)) continue;
    if (again) {
      // The connection answered some of ours before it ended: the rest are asked on a new one.
      s.waiting_auth = false;
      link_->close(s.id);
      s.requested = false;
      s.sent = false;
      continue;
    }
    s.result.error = item.text;
    end_sub(i, FetchEnd::Timeout);
  }
}

void ReadSession::moved_off_crowded_link() {
  // Done at most once per session.
  if (own_link_) return;
  own_link_ = true;
  // Ours on the shared link are closed with it and asked again on a connection of their own;
  // what they read is kept.
  link_ = relay_link_join(url_, relay_link_own_identity(keys_ ? keys_->identity() : std::string()));
  answered_ = false;
  auth_ = Auth::None;
  challenge_ = false;
  // With the flags cleared, the next ask_pending() sends these again under new ids.
  for (auto& s : subs_) {
    if (s->ended) continue;
    s->requested = false;
    s->sent = false;
    s->waiting_auth = false;
    s->held_eose = false;
  }
}

void ReadSession::handle(RelayMessage& m, std::size_t bytes) {
  if (relay_debug_on() && m.name != "EVENT")
    relay_debug_line(fmt::format("[dbg] сессия {}: {}\n", hide_url_userinfo(url_), utf8_prefix(dump_compact(m.items), 160)));
  auto id = m.text_at(1);
  if (!id) return;
  auto it = ids_.find(std::string(*id));
  // Ids of replaced requests are found here too; unknown ones are ignored and do not count as an
  // answer.
  if (it == ids_.end()) return;
  const std::size_t i = it->second;
  Sub& s = *subs_[i];
  if (s.ended) return;
  const bool current = s.sent && s.id == *id;
  heard_ = RelayClock::now();
  if (m.name == "EVENT" && m.size() >= 3) {
    auto ev = event_from_value(m.at(2));
    if (!ev) return;
    // Duplicates are charged as well, since the budget measures what the relay sent.
    s.result.bytes += bytes;
    if (s.seen.insert(ev->id).second) {
      if (!pool_) {
        bool verified = verify_event(*ev).ok();
        s.events.push_back(FetchedEvent{std::move(*ev), verified});
      } else {
        s.events.push_back(FetchedEvent{std::move(*ev), false});
        s.group.push_back(&s.events.back());
        if (s.group.size() >= kVerifyGroup) {
          pool_->check(std::move(s.group), *s.batch);
          s.group.clear();
        }
      }
    }
    // The event that crosses the budget is kept. With 1000 bytes, a first event of 600 leaves 400,
    // and a second of 500 is stored and then ends the read. An exact fit leaves 0 and reading goes
    // on.
    if (bytes > s.max_bytes) {
      end_sub(i, FetchEnd::Budget);
      return;
    }
    s.max_bytes -= bytes;
    return;
  }
  // EOSE and CLOSED count only for the request now in force; one from a replaced request must not
  // end its successor.
  if (!current) return;
  if (m.name == "EOSE") {
    if (policy_ == AuthPolicy::Private && auth_ == Auth::Sent && !s.after_auth) {
      s.held_eose = true;  // asked again once the AUTH is taken
      return;
    }
    answered_ = true;
    end_sub(i, FetchEnd::Eose);
    return;
  }
  if (m.name == "CLOSED") {
    std::string reason = closed_reason(m);
    if (is_auth_required(reason)) {
      closed_auth_required(i, reason);
      return;
    }
    s.result.closed = std::move(reason);
    end_sub(i, FetchEnd::Closed);
  }
}

void ReadSession::take_item(LinkItem& item) {
  switch (item.kind) {
    case LinkItem::Kind::Frame:
      if (item.msg) handle(*item.msg, item.bytes);
      return;
    case LinkItem::Kind::Sent: {
      auto it = ids_.find(item.sub);
      if (it == ids_.end()) return;
      Sub& s = *subs_[it->second];
      // A late notice about a replaced request must not mark the new one as sent.
      if (s.ended || s.id != item.sub) return;
      s.sent = true;
      s.after_auth = item.after_auth;
      if (item.after_auth) auth_ = Auth::Ok;  // the connection was signed in before we came
      return;
    }
    case LinkItem::Kind::Challenge: {
      challenge_ = true;
      if (auth_ != Auth::None) return;
      // Public reads sign in only for a subscription that needs it.
      bool wanted = policy_ == AuthPolicy::Private;
      for (const auto& s : subs_) wanted = wanted || (!s->ended && s->waiting_auth);
      if (wanted) send_auth();
      return;
    }
    case LinkItem::Kind::AuthOk:
      after_auth_ok();
      return;
    case LinkItem::Kind::AuthRefused:
      auth_refused(item.text);
      return;
    case LinkItem::Kind::Lost:
      lost(item);
      return;
    case LinkItem::Kind::Crowded:
      moved_off_crowded_link();
      return;
    case LinkItem::Kind::ConnectFailed:
      for (std::size_t i = 0; i < subs_.size(); ++i) {
        Sub& s = *subs_[i];
        if (s.ended || !s.requested || s.sent) continue;
        // Cleared first so that end_sub() does not close a request the link no longer holds.
        s.requested = false;  // the link let it go
        s.result.error = item.text;
        end_sub(i, FetchEnd::Timeout);
      }
      return;
  }
}

void ReadSession::run(const std::function<bool()>& done, const std::function<void(std::size_t)>& on_end) {
  auto hand_off = [&] {
    // The list is swapped out before the callbacks run, so they may add to just_ended_ without
    // disturbing the loop.
    while (!just_ended_.empty()) {
      std::vector<std::size_t> ended;
      ended.swap(just_ended_);
      for (std::size_t i : ended)
        if (on_end) on_end(i);
    }
  };
  for (;;) {
    // What ended is handed off first, so a subscription asked again goes out at once.
    hand_off();
    ask_pending();
    // Endings are handed off before done() is asked, so done() sees what the callbacks did.
    if (!just_ended_.empty()) continue;
    if (done && done()) return;
    const auto now = RelayClock::now();
    std::optional<RelayClock::time_point> next;
    for (std::size_t i = 0; i < subs_.size(); ++i) {
      Sub& s = *subs_[i];
      if (s.ended) continue;
      const auto d = effective_deadline(s);
      if (d <= now) {
        // A held EOSE counts as the answer if the AUTH was not settled in time.
        end_sub(i, s.held_eose ? FetchEnd::Eose : FetchEnd::Timeout);
        continue;
      }
      next = next ? std::min(*next, d) : d;
    }
    if (!just_ended_.empty()) continue;
    // No deadline means no open subscription, so there is nothing to wait for.
    if (!next) return;
    // Waits with the earliest deadline; when nothing comes, the next round expires what is due.
    if (auto item = link_->next(*next)) take_item(*item);
  }
}

void ReadSession::run_until(std::size_t sub, const std::function<void(std::size_t)>& on_end) {
  run([&] { return subs_[sub]->ended; }, on_end);
}

RelayClock::time_point StagePlan::end() const { return start + total(); }

milliseconds StagePlan::total() const {
  milliseconds t{0};
  for (const auto& s : stages) t += s.timeout;
  return t;
}

// Keeps references to the queries and the plan, so both must outlive it, and the plan needs at
// least one stage. The patience set here applies to the whole session, including subscriptions
// made by others.
StagedReads::StagedReads(ReadSession& session, std::vector<StagedQuery>& queries, const StagePlan& plan)
    : s_(session), queries_(queries), plan_(plan) {
  s_.set_patience(plan_.total(), plan_.start + plan_.cap);
  for (std::size_t q = 0; q < queries_.size(); ++q) ask(q);
}

void StagedReads::ask(std::size_t q) {
  StagedQuery& query = queries_[q];
  // Attempts pick the stage: the first uses stage 0, the second stage 1, and further ones stay at
  // the last. The stage sets the limit and the connect time-out, while the deadline is that of the
  // whole plan.
  const std::size_t stage = std::min<std::size_t>(query.attempts, plan_.stages.size() - 1);
  Json filter = query.filter;
  if (query.stage_limit) filter["limit"] = plan_.stages[stage].limit;
  ++query.attempts;
  sub_of_[s_.subscribe(filter, plan_.end(), plan_.stages[stage].timeout, query.max_bytes)] = q;
  ++open_;
}

void StagedReads::ended(std::size_t sub) {
  auto it = sub_of_.find(sub);
  // Subscriptions of other readers on the same session are ignored, so one on_end can serve both.
  if (it == sub_of_.end()) return;
  const std::size_t q = it->second;
  sub_of_.erase(it);
  --open_;
  StagedQuery& query = queries_[q];
  SubscriptionResult r = s_.take(sub);
  std::vector<FetchedEvent> fresh;
  for (auto& fe : r.events)
    if (query.seen.insert(fe.event.id).second) fresh.push_back(std::move(fe));
  if (query.sink) {
    // query is a reference into the vector, so a sink must not resize it.
    if (!fresh.empty()) query.sink(std::move(fresh));
  } else {
    for (auto& fe : fresh) query.events.push_back(std::move(fe));
  }
  if (r.error) {
    query.failed = std::move(r.error);
  } else {
    query.failed.reset();
    if (r.end == FetchEnd::Eose) {
      query.answered = true;
      query.miss.clear();
    } else {
      // A time-out is named with the stages' sum: the silence it took (a relay that kept
      // answering was given longer).
      query.miss = fetch_end_text(r.end, r.end == FetchEnd::Timeout ? plan_.total() : milliseconds(0), r.closed);
    }
  }
  // Asked again with the next stage's limit while stages and time are left; a read that ran to
  // the end of the stages is not asked again.
  if (!query.answered && r.end != FetchEnd::Budget && query.attempts < plan_.stages.size() &&
      time_left(plan_.start, plan_.total()))
    ask(q);
}

bool StagedReads::done() const { return open_ == 0; }

void StagedReads::finish() {
  // ended() lowers open_ and asks again before run() looks at done(), so a retry does not stop the
  // loop.
  s_.run([this] { return done(); }, [this](std::size_t sub) { ended(sub); });
}

void read_staged(ReadSession& session, std::vector<StagedQuery>& queries, const StagePlan& plan) {
  // ask() subtracts one from the number of stages, which would wrap around at zero.
  if (plan.stages.empty()) return;
  StagedReads reads(session, queries, plan);
  reads.finish();
}

}  // namespace tw
