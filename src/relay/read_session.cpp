#include "relay/read_session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "relay/message.hpp"
#include "relay/verify_pool.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw {

using std::chrono::milliseconds;

bool KeySource::derived() const {
  if (ready_) return true;
  std::lock_guard lk(mu_);
  return own_.has_value();
}

Result<const KeyPair*> KeySource::get() {
  if (ready_) return ready_;
  std::lock_guard lk(mu_);
  if (own_) return &*own_;
  if (failed_) return Error{*failed_};
  if (!derive_) return err("ключ узла не открыт");
  auto k = derive_();
  if (!k) {
    failed_ = k.error();
    return Error{*failed_};
  }
  own_.emplace(std::move(*k));
  return &*own_;
}

struct ReadSession::Sub {
  std::string id;              // the subscription id of its current REQ
  Json filter;
  RelayClock::time_point deadline;
  milliseconds connect_timeout{0};
  uint64_t max_bytes = UINT64_MAX;
  bool sent = false;           // its current REQ went out on the open connection
  bool ended = false;
  bool taken = false;
  bool waiting_auth = false;   // closed "auth-required": asked again once the AUTH is taken
  bool after_auth = false;     // its current REQ went out after the AUTH was taken
  bool held_eose = false;      // an EOSE that came while the AUTH was on its way (Private)
  std::deque<FetchedEvent> events;  // stable addresses while the pool checks them
  std::vector<FetchedEvent*> group;
  std::unique_ptr<VerifyPool::Batch> batch;
  std::unordered_set<std::string> seen;
  SubscriptionResult result;
};

struct ReadSession::State {
  std::optional<RelayConnection> conn;
  enum class Auth { None, Sent, Ok, Refused } auth = Auth::None;
  std::string challenge;  // the one answered (or to answer)
  std::string latest;     // the newest the relay sent
  bool auth_retried = false;
  std::string auth_id;
  std::string auth_refusal;
  std::map<std::string, std::size_t> ids;  // every subscription id sent on this connection
};

namespace {
constexpr std::size_t kVerifyGroup = 32;
}  // namespace

ReadSession::ReadSession(std::string url, AuthPolicy policy, KeySource* keys, VerifyPool* pool)
    : url_(std::move(url)), policy_(policy), keys_(keys), pool_(pool), st_(std::make_unique<State>()) {}

ReadSession::~ReadSession() {
  drop_connection();
  for (auto& s : subs_)
    if (s->batch) s->batch->wait();
}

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

bool ReadSession::ended(std::size_t sub) const { return sub < subs_.size() && subs_[sub]->ended; }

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

void ReadSession::drop_connection() {
  if (st_->conn) relay_close(*st_->conn);
  st_->conn.reset();
  st_->auth = State::Auth::None;
  st_->challenge.clear();
  st_->latest.clear();
  st_->auth_retried = false;
  st_->auth_id.clear();
  st_->ids.clear();
  for (auto& s : subs_) {
    s->sent = false;
    s->after_auth = false;
    s->held_eose = false;
  }
}

void ReadSession::end_sub(std::size_t i, FetchEnd end) {
  Sub& s = *subs_[i];
  if (s.ended) return;
  s.ended = true;
  s.result.end = end;
  s.waiting_auth = false;
  s.held_eose = false;
  if (st_->conn && s.sent) close_sub_on_relay(i);
  just_ended_.push_back(i);
}

void ReadSession::close_sub_on_relay(std::size_t i) {
  // Only a subscription that may still be open on the relay; a failure shows on the next read.
  (void)send_json(*st_->conn, close_message(subs_[i]->id));
}

void ReadSession::fail_open(const std::string& why) {
  for (std::size_t i = 0; i < subs_.size(); ++i) {
    Sub& s = *subs_[i];
    if (s.ended || (!s.sent && !s.waiting_auth)) continue;
    s.result.error = why;
    s.sent = false;  // nothing to close on a lost connection
    end_sub(i, FetchEnd::Timeout);
  }
  drop_connection();
}

void ReadSession::send_req(std::size_t i) {
  Sub& s = *subs_[i];
  s.id = fmt::format("tw-{}-{}", unix_now_nanos() / 1000000, next_id_++);
  st_->ids[s.id] = i;
  s.after_auth = st_->auth == State::Auth::Ok;
  s.held_eose = false;
  auto sent = send_json(*st_->conn, req_message(s.id, s.filter));
  s.sent = true;
  if (!sent) fail_open(sent.error());
}

void ReadSession::connect_and_send() {
  const auto now = RelayClock::now();
  // Unsent subscriptions past their deadline end unasked.
  for (std::size_t i = 0; i < subs_.size(); ++i)
    if (!subs_[i]->ended && !subs_[i]->sent && subs_[i]->deadline <= now) end_sub(i, FetchEnd::Timeout);
  if (!st_->conn) {
    milliseconds timeout{0};
    bool any = false;
    for (const auto& s : subs_) {
      if (s->ended || s->sent) continue;
      auto left = std::chrono::duration_cast<milliseconds>(s->deadline - now);
      auto t = std::min(s->connect_timeout.count() > 0 ? s->connect_timeout : left, left);
      timeout = std::max(timeout, t);
      any = true;
    }
    if (!any) return;
    auto c = relay_connect(url_, std::max(timeout, milliseconds(1)));
    if (!c) {
      for (std::size_t i = 0; i < subs_.size(); ++i) {
        Sub& s = *subs_[i];
        if (s.ended || s.sent) continue;
        s.result.error = c.error();
        end_sub(i, FetchEnd::Timeout);
      }
      return;
    }
    st_->conn.emplace(std::move(*c));
  }
  for (std::size_t i = 0; i < subs_.size() && st_->conn; ++i)
    if (!subs_[i]->ended && !subs_[i]->sent && !subs_[i]->waiting_auth) send_req(i);
}

void ReadSession::send_auth() {
  if (!keys_ || st_->challenge.empty() || st_->auth != State::Auth::None) return;
  auto k = keys_->get();
  if (!k) {
    // The key cannot be had: whoever waits for the AUTH fails with why.
    for (std::size_t i = 0; i < subs_.size(); ++i)
      if (!subs_[i]->ended && subs_[i]->waiting_auth) {
        subs_[i]->result.error = k.error();
        end_sub(i, FetchEnd::Closed);
      }
    return;
  }
  auto ev = build_auth_event(**k, url_, st_->challenge);
  if (!ev) return;
  ++auths_;
  st_->auth = State::Auth::Sent;
  st_->auth_id = ev->id;
  auto sent = send_json(*st_->conn, auth_message(event_to_value(*ev)));
  if (!sent) fail_open(sent.error());
}

void ReadSession::after_auth_ok() {
  st_->auth = State::Auth::Ok;
  for (std::size_t i = 0; i < subs_.size() && st_->conn; ++i) {
    Sub& s = *subs_[i];
    if (s.ended || s.after_auth) continue;
    // Public: only what the relay closed for want of the AUTH. Private: every open subscription,
    // what it read kept.
    if (!s.waiting_auth && policy_ == AuthPolicy::Public) continue;
    if (!s.sent && !s.waiting_auth) continue;
    if (s.sent && !s.waiting_auth) close_sub_on_relay(i);
    s.waiting_auth = false;
    send_req(i);
  }
}

void ReadSession::closed_auth_required(std::size_t i, const std::string& reason) {
  Sub& s = *subs_[i];
  if (s.after_auth) {
    s.result.error = fmt::format("релей не отдаёт события и после AUTH: {}", reason);
    s.sent = false;
    end_sub(i, FetchEnd::Closed);
    return;
  }
  if (!keys_ || !keys_->present()) {
    s.result.closed = reason;
    s.sent = false;
    end_sub(i, FetchEnd::Closed);
    return;
  }
  s.sent = false;
  s.waiting_auth = true;
  switch (st_->auth) {
    case State::Auth::Ok:
      s.waiting_auth = false;
      send_req(i);
      break;
    case State::Auth::None:
      send_auth();  // or, without a challenge yet, when it comes
      break;
    case State::Auth::Sent:
      break;
    case State::Auth::Refused:
      s.result.error = st_->auth_refusal;
      end_sub(i, FetchEnd::Closed);
      break;
  }
}

void ReadSession::handle(const std::string& text) {
  auto m = parse_relay_message(text);
  if (!m) return;
  if (relay_debug_on() && m->name != "EVENT")
    relay_debug_line(fmt::format("[dbg] сессия {}: {}\n", hide_url_userinfo(url_), text.substr(0, 160)));
  if (m->name == "AUTH") {
    auto challenge = m->text_at(1);
    if (!challenge || challenge->empty()) return;
    st_->latest = std::string(*challenge);
    if (st_->auth != State::Auth::None) return;
    st_->challenge = st_->latest;
    // Public reads sign in only for a subscription that needs it.
    bool wanted = policy_ == AuthPolicy::Private;
    for (const auto& s : subs_) wanted = wanted || (!s->ended && s->waiting_auth);
    if (wanted && keys_ && keys_->present()) send_auth();
    return;
  }
  if (m->name == "OK") {
    if (st_->auth != State::Auth::Sent || m->text_at(1) != std::optional<std::string_view>(st_->auth_id)) return;
    if (m->at(2).is_boolean() && m->at(2).get<bool>()) {
      after_auth_ok();
      return;
    }
    if (!st_->auth_retried && st_->latest != st_->challenge) {
      // The relay sent a newer challenge after the one answered (one per refused request):
      // the newest is answered once more.
      st_->auth_retried = true;
      st_->auth = State::Auth::None;
      st_->challenge = st_->latest;
      send_auth();
      return;
    }
    auto reason = m->text_at(3);
    st_->auth = State::Auth::Refused;
    st_->auth_refusal = fmt::format("релей отклонил AUTH: {}", reason ? *reason : std::string_view());
    for (std::size_t i = 0; i < subs_.size(); ++i) {
      Sub& s = *subs_[i];
      if (s.ended) continue;
      if (s.waiting_auth || policy_ == AuthPolicy::Private) {
        if (!s.waiting_auth && !s.sent) continue;
        s.result.error = st_->auth_refusal;
        end_sub(i, FetchEnd::Closed);
      }
    }
    return;
  }
  auto id = m->text_at(1);
  if (!id) return;
  auto it = st_->ids.find(std::string(*id));
  if (it == st_->ids.end()) return;
  const std::size_t i = it->second;
  Sub& s = *subs_[i];
  if (s.ended) return;
  const bool current = s.sent && s.id == *id;
  if (m->name == "EVENT" && m->size() >= 3) {
    auto ev = event_from_value(m->at(2));
    if (!ev) return;
    s.result.bytes += text.size();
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
    if (text.size() > s.max_bytes) {
      end_sub(i, FetchEnd::Budget);
      return;
    }
    s.max_bytes -= text.size();
    return;
  }
  if (!current) return;
  if (m->name == "EOSE") {
    if (policy_ == AuthPolicy::Private && st_->auth == State::Auth::Sent && !s.after_auth) {
      s.held_eose = true;  // asked again once the AUTH is taken
      return;
    }
    end_sub(i, FetchEnd::Eose);
    return;
  }
  if (m->name == "CLOSED") {
    std::string reason = closed_reason(*m);
    if (is_auth_required(reason)) {
      closed_auth_required(i, reason);
      return;
    }
    s.result.closed = std::move(reason);
    s.sent = false;
    end_sub(i, FetchEnd::Closed);
  }
}

void ReadSession::run(const std::function<bool()>& done, const std::function<void(std::size_t)>& on_end) {
  auto hand_off = [&] {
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
    connect_and_send();
    if (!just_ended_.empty()) continue;
    if (done && done()) return;
    const auto now = RelayClock::now();
    std::optional<RelayClock::time_point> next;
    for (std::size_t i = 0; i < subs_.size(); ++i) {
      Sub& s = *subs_[i];
      if (s.ended) continue;
      if (s.deadline <= now) {
        end_sub(i, s.held_eose ? FetchEnd::Eose : FetchEnd::Timeout);
        continue;
      }
      next = next ? std::min(*next, s.deadline) : s.deadline;
    }
    if (!just_ended_.empty()) continue;
    if (!next) return;
    if (!st_->conn) {
      // Nothing can answer them any more (not expected: a lost connection ends its requests).
      for (std::size_t i = 0; i < subs_.size(); ++i)
        if (!subs_[i]->ended) {
          subs_[i]->result.error = "нет соединения с релеем";
          end_sub(i, FetchEnd::Timeout);
        }
      continue;
    }
    auto text = read_relay_text(*st_->conn, *next);
    if (!text) {
      fail_open(text.error());
      continue;
    }
    if (*text) handle(**text);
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

StagedReads::StagedReads(ReadSession& session, std::vector<StagedQuery>& queries, const StagePlan& plan)
    : s_(session), queries_(queries), plan_(plan) {
  for (std::size_t q = 0; q < queries_.size(); ++q) ask(q);
}

void StagedReads::ask(std::size_t q) {
  StagedQuery& query = queries_[q];
  const std::size_t stage = std::min<std::size_t>(query.attempts, plan_.stages.size() - 1);
  Json filter = query.filter;
  if (query.stage_limit) filter["limit"] = plan_.stages[stage].limit;
  ++query.attempts;
  sub_of_[s_.subscribe(filter, plan_.end(), plan_.stages[stage].timeout, query.max_bytes)] = q;
  ++open_;
}

void StagedReads::ended(std::size_t sub) {
  auto it = sub_of_.find(sub);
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
  s_.run([this] { return done(); }, [this](std::size_t sub) { ended(sub); });
}

void read_staged(ReadSession& session, std::vector<StagedQuery>& queries, const StagePlan& plan) {
  if (plan.stages.empty()) return;
  StagedReads reads(session, queries, plan);
  reads.finish();
}

}  // namespace tw
