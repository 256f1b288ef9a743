#include "relay/pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "relay/fetch.hpp"
#include "util/text.hpp"

namespace tw {

using std::chrono::milliseconds;

namespace {

// A request the relay has not answered while it answered others is asked once more after
// this much silence on the connection.
constexpr milliseconds kLinkQuiet{1500};
// Requests wait at most this long after the connection opened for the NIP-11 document.
constexpr milliseconds kLinkInfoHold{300};
constexpr milliseconds kLinkInfoTimeout{2000};
// Spacing of requests after a rate-limit refusal: first, then doubled up to the most.
constexpr milliseconds kLinkPaceStart{500};
constexpr milliseconds kLinkPaceMax{4000};
// The longest the link's thread reads before it looks at its timers again.
constexpr milliseconds kLinkIdleRead{1000};
// AUTH events the link signs on one connection at most, and how long a refused one waits for
// the relay's next challenge.
constexpr int kLinkAuthTries = 3;
constexpr milliseconds kLinkAuthRetryWait{500};

std::string link_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

bool link_has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

}  // namespace

bool is_rate_limit_refusal(std::string_view text) {
  const std::string t = link_lower(text);
  return t.rfind("rate-limited", 0) == 0 || link_has(t, "rate limit") || link_has(t, "rate-limit") || link_has(t, "slow down") ||
         link_has(t, "too fast");
}

bool is_subscription_limit_refusal(std::string_view text) {
  if (is_rate_limit_refusal(text)) return false;
  const std::string t = link_lower(text);
  if (link_has(t, "too many") || link_has(t, "concurrent")) return true;
  return (link_has(t, "max") || link_has(t, "limit")) && (link_has(t, "sub") || link_has(t, "req"));
}

std::optional<std::size_t> relay_info_max_subscriptions(std::string_view document) {
  auto doc = parse_json(document);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto lim = doc->find("limitation");
  if (lim == doc->end() || !lim->is_object()) return std::nullopt;
  auto max = lim->find("max_subscriptions");
  if (max == lim->end() || !max->is_number_integer()) return std::nullopt;
  if (max->is_number_unsigned()) {
    const uint64_t n = max->get<uint64_t>();
    if (n == 0) return std::nullopt;
    return static_cast<std::size_t>(std::min<uint64_t>(n, 1u << 20));
  }
  const int64_t n = max->get<int64_t>();
  if (n <= 0) return std::nullopt;
  return static_cast<std::size_t>(std::min<int64_t>(n, 1 << 20));
}

struct LinkClient::Box {
  std::deque<LinkItem> items;
  std::condition_variable cv;
  bool raw = false;
};

class RelayLink {
 public:
  RelayLink(std::string url) : url_(std::move(url)), io_([this] { run(); }) {}
  ~RelayLink() {
    {
      std::lock_guard lk(m_);
      stopping_ = true;
      io_cv_.notify_all();
      if (conn_) relay_wake(*conn_);
    }
    io_.join();
  }

  std::mutex m_;

  void join(const std::shared_ptr<LinkClient::Box>& box) {
    std::lock_guard lk(m_);
    boxes_.push_back(box);
    // A challenge the relay sent before this client came is its too.
    if (conn_ && auth_ == Auth::None && !challenge_.empty()) {
      if (box->raw) deliver(*box, frame_of(Json::array({"AUTH", challenge_})));
      else deliver(*box, item(LinkItem::Kind::Challenge, challenge_));
    }
  }

  void leave(LinkClient::Box* box) {
    std::lock_guard lk(m_);
    std::vector<std::string> mine;
    for (const auto& [key, s] : subs_)
      if (key.first == box) mine.push_back(key.second);
    for (const auto& sub : mine) close_locked(box, sub);
    std::erase_if(boxes_, [&](const auto& b) { return b.get() == box; });
    std::erase_if(raw_waiters_, [&](const auto& w) { return w.first == box; });
    if (auth_signer_ == box) auth_signer_ = nullptr;
    wake_locked();
  }

  void request(LinkClient::Box* box, const std::string& sub, const Json& filter, milliseconds connect_timeout) {
    std::lock_guard lk(m_);
    const Key key{box, sub};
    auto it = subs_.find(key);
    if (it != subs_.end() && !it->second.wire.empty() && conn_) {
      // Asked again while open: the same id replaces it on the relay.
      Sub& s = it->second;
      s.filter = filter;
      s.heard = false;
      s.doubled = false;
      s.sent_at = RelayClock::now();
      for (const auto& w : s.wires)
        if (w != s.wire) {
          wires_.erase(w);
          outbox_.push_back(Out{close_message(w), false});
        }
      s.wires = {s.wire};
      // In turn with the requests before it, without taking a place.
      if (!s.replacing) {
        s.replacing = true;
        queue_.push_back(key);
      }
      wake_locked();
      return;
    }
    if (it != subs_.end()) close_locked(box, sub);
    Sub& s = subs_[key];
    s.filter = filter;
    s.connect_timeout = connect_timeout;
    s.queued = true;
    queue_.push_back(key);
    if (!conn_ && !connecting_) want_connect_ = true;
    io_cv_.notify_all();
    wake_locked();
  }

  void close(LinkClient::Box* box, const std::string& sub) {
    std::lock_guard lk(m_);
    close_locked(box, sub);
    wake_locked();
  }

  void sign_in(LinkClient::Box* box, const KeyPair& keys) {
    std::lock_guard lk(m_);
    switch (auth_) {
      case Auth::Ok: deliver(*box, item(LinkItem::Kind::AuthOk)); return;
      case Auth::Sent: return;
      case Auth::Refused:
        deliver(*box, item(LinkItem::Kind::AuthRefused, auth_refusal_));
        return;
      case Auth::None: break;
    }
    if (!conn_ || challenge_.empty()) return;  // signed when a challenge comes and it asks again
    sign_locked(keys, challenge_);
  }

  void send(LinkClient::Box* box, const Json& message) {
    std::lock_guard lk(m_);
    if (!conn_) return;
    if (message.is_array() && message.size() >= 2 && message[0] == "AUTH" && message[1].is_object()) {
      const std::string id = message[1].value("id", "");
      // One AUTH a connection: a second one learns the first one's outcome.
      if (auth_ == Auth::Ok) {
        deliver(*box, frame_of(Json::array({"OK", id, true, ""})));
        return;
      }
      if (auth_ == Auth::Sent) {
        raw_waiters_.emplace_back(box, id);
        return;
      }
      auth_ = Auth::Sent;
      auth_id_ = id;
      auth_by_link_ = false;
      auth_signer_ = box;
    }
    outbox_.push_back(Out{message, false});
    wake_locked();
  }

  void ping() {
    std::lock_guard lk(m_);
    if (!conn_) return;
    outbox_.push_back(Out{Json(), true});
    wake_locked();
  }

  bool authed() {
    std::lock_guard lk(m_);
    return auth_ == Auth::Ok;
  }

 private:
  enum class Auth { None, Sent, Ok, Refused };
  using Key = std::pair<LinkClient::Box*, std::string>;
  struct Sub {
    Json filter;
    milliseconds connect_timeout{0};
    bool queued = false;             // waits for a place
    bool replacing = false;          // asked again on its open id, waits for its turn
    std::string wire;                // the request counted open on the relay; empty otherwise
    std::vector<std::string> wires;  // every request of it whose answer is still taken
    bool heard = false;              // the relay said anything of it on this connection
    bool doubled = false;            // asked once more after a silence or a NOTICE
    bool crowded = false;            // told that live subscriptions hold every place
    std::size_t open_at_send = 0;    // others open when its request went out
    RelayClock::time_point sent_at{};
  };
  struct Out {
    Json message;
    bool ping = false;
  };

  static LinkItem item(LinkItem::Kind kind, std::string text = {}) {
    LinkItem i;
    i.kind = kind;
    i.text = std::move(text);
    return i;
  }
  static LinkItem frame_of(const Json& message) {
    LinkItem i;
    i.kind = LinkItem::Kind::Frame;
    const std::string text = dump_compact(message);
    i.msg = parse_relay_message(text);
    i.bytes = text.size();
    return i;
  }
  static void deliver(LinkClient::Box& box, LinkItem i) {
    // The client drains its items before it waits: only the first needs to wake it.
    const bool was_empty = box.items.empty();
    box.items.push_back(std::move(i));
    if (was_empty) box.cv.notify_all();
  }
  void deliver_all(const LinkItem& i, bool to_raw = true, bool to_plain = true) {
    for (auto& b : boxes_)
      if (b->raw ? to_raw : to_plain) deliver(*b, i);
  }

  void wake_locked() {
    if (conn_) relay_wake(*conn_);
  }

  void close_locked(LinkClient::Box* box, const std::string& sub) {
    auto it = subs_.find(Key{box, sub});
    if (it == subs_.end()) return;
    Sub& s = it->second;
    for (const auto& w : s.wires) {
      wires_.erase(w);
      if (conn_) outbox_.push_back(Out{close_message(w), false});
    }
    if (!s.wire.empty() && open_ > 0) --open_;
    if (s.queued || s.replacing) std::erase(queue_, it->first);
    subs_.erase(it);
  }

  void sign_locked(const KeyPair& keys, const std::string& challenge) {
    auto ev = build_auth_event(keys, url_, challenge);
    if (!ev) return;
    auth_ = Auth::Sent;
    auth_id_ = ev->id;
    auth_by_link_ = true;
    auth_signer_ = nullptr;
    signed_seq_ = challenge_seq_;
    ++auth_tries_;
    auth_keys_.emplace(keys);
    outbox_.push_back(Out{auth_message(event_to_value(*ev)), false});
    wake_locked();
  }

  std::string fresh_wire(const std::string& sub) {
    std::string w = sub;
    for (int n = 2; used_wires_.count(w); ++n) w = fmt::format("{}:{}", sub, n);
    used_wires_.insert(w);
    return w;
  }

  void requeue_front(const Key& key, Sub& s) {
    s.queued = true;
    queue_.push_front(key);
  }

  void slow_down(RelayClock::time_point now) {
    pace_ = pace_.count() == 0 ? kLinkPaceStart : std::min(pace_ * 2, kLinkPaceMax);
    next_send_at_ = now + pace_;
  }

  // The relay may have dropped this request: it is asked again under another id (the first
  // still heard), and the limit it showed is kept.
  void presume_refused(const Key& key, Sub& s, bool rate, RelayClock::time_point now) {
    if (!s.wire.empty() && open_ > 0) --open_;
    s.wire.clear();
    s.doubled = true;
    if (rate) slow_down(now);
    else limit_ = std::min(limit_, std::max<std::size_t>(1, s.open_at_send));
    requeue_front(key, s);
  }

  bool info_holding(RelayClock::time_point now) const {
    return info_started_ && !info_done_ && now < opened_at_ + kLinkInfoHold;
  }

  // Every place is held by a raw client's (the watch's) subscriptions, which stay open: the
  // other clients' waiting requests would wait for good.
  void tell_crowded() {
    for (const auto& [key, s] : subs_)
      if (!s.wire.empty() && !key.first->raw) return;
    for (const Key& key : queue_) {
      auto it = subs_.find(key);
      if (it == subs_.end() || key.first->raw || !it->second.queued || it->second.crowded) continue;
      it->second.crowded = true;
      deliver(*key.first, item(LinkItem::Kind::Crowded));
    }
  }

  // The REQ of `s` under its current wire id, told to its client.
  void send_request(const Key& key, Sub& s, RelayClock::time_point now) {
    s.sent_at = now;
    outbox_.push_back(Out{req_message(s.wire, s.filter), false});
    LinkItem sent = item(LinkItem::Kind::Sent);
    sent.sub = key.second;
    sent.after_auth = auth_ == Auth::Ok;
    deliver(*key.first, std::move(sent));
  }

  void pump(RelayClock::time_point now) {
    if (!conn_ || info_holding(now)) return;
    while (!queue_.empty()) {
      const Key key = queue_.front();
      auto it = subs_.find(key);
      if (it == subs_.end() || (!it->second.queued && !it->second.replacing)) {
        queue_.pop_front();
        continue;
      }
      Sub& s = it->second;
      if (s.replacing) {
        queue_.pop_front();
        s.replacing = false;
        send_request(key, s, now);
        continue;
      }
      if (open_ >= limit_) tell_crowded();
      if (open_ >= limit_ || now < next_send_at_) break;
      queue_.pop_front();
      s.queued = false;
      s.wire = fresh_wire(key.second);
      s.wires.push_back(s.wire);
      wires_[s.wire] = key;
      s.open_at_send = open_;
      ++open_;
      send_request(key, s, now);
      if (pace_.count() > 0) next_send_at_ = now + pace_;
    }
  }

  // Requests the relay left unanswered while it answered others, once the connection is quiet.
  void look_for_silence(RelayClock::time_point now) {
    if (!conn_ || now - last_rx_ < kLinkQuiet) return;
    for (auto& [key, s] : subs_)
      if (!s.wire.empty() && !s.heard && !s.doubled && s.open_at_send > 0 && s.sent_at < last_rx_)
        presume_refused(key, s, false, now);
  }

  RelayClock::time_point next_timer(RelayClock::time_point now) const {
    auto t = now + kLinkIdleRead;
    if (info_holding(now)) t = std::min(t, opened_at_ + kLinkInfoHold);
    if (!queue_.empty() && next_send_at_ > now) t = std::min(t, next_send_at_);
    if (auth_await_) t = std::min(t, std::max(now, auth_await_until_));
    bool silent = false;
    for (const auto& [key, s] : subs_)
      silent = silent || (!s.wire.empty() && !s.heard && !s.doubled && s.open_at_send > 0 && s.sent_at < last_rx_);
    if (silent) t = std::min(t, std::max(now, last_rx_ + kLinkQuiet));
    return t;
  }

  void route(const Key& key, RelayMessage&& m, std::size_t bytes) {
    if (m.items.size() > 1) m.items[1] = key.second;
    LinkItem i;
    i.kind = LinkItem::Kind::Frame;
    i.sub = key.second;
    i.bytes = bytes;
    i.msg = std::move(m);
    deliver(*key.first, std::move(i));
  }

  void on_text(const std::string& text, RelayClock::time_point now) {
    auto m = parse_relay_message(text);
    if (!m) return;
    last_rx_ = now;
    const std::string& name = m->name;
    if (name == "EVENT" || name == "EOSE" || name == "CLOSED") {
      auto id = m->text_at(1);
      if (!id) return;
      auto w = wires_.find(std::string(*id));
      if (w == wires_.end()) return;
      const std::string wire = w->first;
      const Key key = w->second;
      Sub& s = subs_.at(key);
      s.heard = true;
      if (name == "EOSE") {
        answered_ = true;
        // Whichever of its requests answers first is the one kept open.
        for (const auto& other : s.wires)
          if (other != wire) {
            wires_.erase(other);
            outbox_.push_back(Out{close_message(other), false});
          }
        s.wires = {wire};
        if (s.queued) {
          s.queued = false;
          std::erase(queue_, key);
        }
        if (s.wire.empty()) ++open_;
        s.wire = wire;
      } else if (name == "CLOSED") {
        answered_ = true;
        const bool counted = s.wire == wire;
        wires_.erase(wire);
        used_wires_.erase(wire);  // the relay let the id go
        std::erase(s.wires, wire);
        // An earlier request of it, taken as dropped: the one asked since stands.
        if (!counted) return;
        s.wire.clear();
        if (open_ > 0) --open_;
        if (s.replacing) {
          // Its new request had not gone yet: it waits for a place like any other.
          s.replacing = false;
          s.queued = true;
          return;
        }
        for (const auto& other : s.wires) {
          wires_.erase(other);
          outbox_.push_back(Out{close_message(other), false});
        }
        s.wires.clear();
        const std::string reason = closed_reason(*m);
        if (is_rate_limit_refusal(reason)) {
          slow_down(now);
          requeue_front(key, s);
          return;
        }
        if (is_subscription_limit_refusal(reason) && open_ > 0) {
          limit_ = std::min(limit_, open_);
          requeue_front(key, s);
          return;
        }
      }
      route(key, std::move(*m), text.size());
      return;
    }
    if (name == "AUTH") {
      auto ch = m->text_at(1);
      if (!ch || ch->empty()) return;
      challenge_ = std::string(*ch);
      ++challenge_seq_;
      if (auth_await_) {
        auth_await_ = false;
        const KeyPair keys = *auth_keys_;
        sign_locked(keys, challenge_);
        return;
      }
      LinkItem f;
      f.kind = LinkItem::Kind::Frame;
      f.bytes = text.size();
      f.msg = *m;
      deliver_all(f, true, false);
      if (auth_ == Auth::None) deliver_all(item(LinkItem::Kind::Challenge, challenge_), false, true);
      return;
    }
    if (name == "OK") {
      auto id = m->text_at(1);
      if (auth_ == Auth::Sent && id && *id == auth_id_) {
        const bool ok = m->at(2).is_boolean() && m->at(2).get<bool>();
        const std::string reason(m->text_at(3).value_or(""));
        if (!ok) {
          auth_reason_ = reason;
          auth_refusal_ = fmt::format("релей отклонил AUTH: {}", reason);
        }
        if (!ok && auth_by_link_ && auth_keys_ && auth_tries_ < kLinkAuthTries) {
          // A challenge is good until the relay sends another: the one it sends after the
          // refusal is answered, or else a newer one it sent meanwhile.
          auth_await_ = true;
          auth_await_until_ = now + kLinkAuthRetryWait;
          return;
        }
        refuse_or_take_auth(ok, reason, text.size(), *m);
        return;
      }
      LinkItem f;
      f.kind = LinkItem::Kind::Frame;
      f.bytes = text.size();
      f.msg = std::move(*m);
      deliver_all(f, true, false);
      return;
    }
    if (name == "NOTICE") {
      on_notice(*m, now);
    }
  }

  // The outcome of the connection's AUTH, to everyone who waits for it (the signer, when it is
  // a raw client, gets the relay's own answer `m`).
  void refuse_or_take_auth(bool ok, const std::string& reason, std::size_t bytes, const RelayMessage& m) {
    auth_ = ok ? Auth::Ok : Auth::Refused;
    if (auth_signer_) {
      LinkItem f;
      f.kind = LinkItem::Kind::Frame;
      f.bytes = bytes;
      f.msg = m;
      deliver(*auth_signer_, std::move(f));
    }
    for (const auto& [box, wid] : raw_waiters_) deliver(*box, frame_of(Json::array({"OK", wid, ok, reason})));
    for (auto& b : boxes_) {
      const bool signer = b.get() == auth_signer_ || std::any_of(raw_waiters_.begin(), raw_waiters_.end(),
                                                                 [&](const auto& w) { return w.first == b.get(); });
      if (b->raw && signer) continue;
      if (ok) deliver(*b, item(LinkItem::Kind::AuthOk));
      else if (!b->raw) deliver(*b, item(LinkItem::Kind::AuthRefused, auth_refusal_));
    }
    raw_waiters_.clear();
    // A refusal the signer answers again (the watch, with a newer challenge) may follow.
    if (!ok && auth_signer_) auth_ = Auth::None;
  }

  // A refused AUTH that waited for a new challenge in vain: a newer one sent meanwhile is
  // answered, else the refusal stands.
  void auth_wait_over() {
    auth_await_ = false;
    if (challenge_seq_ > signed_seq_) {
      const KeyPair keys = *auth_keys_;
      sign_locked(keys, challenge_);
      return;
    }
    refuse_or_take_auth(false, auth_reason_, 0, RelayMessage{});
  }

  void on_notice(const RelayMessage& m, RelayClock::time_point now) {
    {
      const std::string said(m.text_at(1).value_or(""));
      const bool rate = is_rate_limit_refusal(said);
      if (!rate && !is_subscription_limit_refusal(said)) return;
      // It names no request: the newest one not heard of is taken as the one refused.
      const Key* newest = nullptr;
      Sub* chosen = nullptr;
      for (auto& [key, s] : subs_)
        if (!s.wire.empty() && !s.heard && !s.doubled && (rate || s.open_at_send > 0) &&
            (!chosen || s.sent_at >= chosen->sent_at)) {
          newest = &key;
          chosen = &s;
        }
      if (chosen) presume_refused(*newest, *chosen, rate, now);
    }
  }

  void lost(const std::string& why, bool eof) {
    if (conn_) conn_.reset();
    LinkItem l = item(LinkItem::Kind::Lost, why);
    l.closed_text = eof ? std::string("релей закрыл соединение") : why;
    l.answered = answered_;
    for (auto& [key, s] : subs_) {
      s.wire.clear();
      s.wires.clear();
      s.replacing = false;
    }
    open_ = 0;
    wires_.clear();
    used_wires_.clear();
    outbox_.clear();
    reset_connection_state();
    deliver_all(l);
    if (std::any_of(subs_.begin(), subs_.end(), [](const auto& e) { return e.second.queued; })) want_connect_ = true;
  }

  void reset_connection_state() {
    auth_ = Auth::None;
    auth_id_.clear();
    auth_by_link_ = false;
    auth_tries_ = 0;
    auth_await_ = false;
    challenge_seq_ = 0;
    signed_seq_ = 0;
    auth_signer_ = nullptr;
    challenge_.clear();
    raw_waiters_.clear();
    answered_ = false;
    pace_ = milliseconds(0);
    next_send_at_ = RelayClock::time_point{};
  }

  void connect(std::unique_lock<std::mutex>& lk) {
    want_connect_ = false;
    connecting_ = true;
    milliseconds timeout{0};
    for (const auto& key : queue_)
      if (auto it = subs_.find(key); it != subs_.end()) timeout = std::max(timeout, it->second.connect_timeout);
    lk.unlock();
    auto c = relay_connect(url_, std::max(timeout, milliseconds(1)), [this] { return stopping_.load(); });
    lk.lock();
    connecting_ = false;
    if (!c) {
      std::set<LinkClient::Box*> told;
      for (const auto& key : queue_) {
        auto it = subs_.find(key);
        if (it == subs_.end() || !it->second.queued) continue;
        told.insert(key.first);
        subs_.erase(it);
      }
      queue_.clear();
      for (auto& b : boxes_)
        if (told.count(b.get())) deliver(*b, item(LinkItem::Kind::ConnectFailed, c.error()));
      return;
    }
    conn_.emplace(std::move(*c));
    reset_connection_state();
    opened_at_ = RelayClock::now();
    last_rx_ = opened_at_;
    if (!info_started_) {
      info_started_ = true;
      relay_info_start(*conn_, kLinkInfoTimeout);
    }
  }

  // Sends what waits; false when the connection failed meanwhile.
  bool flush(std::unique_lock<std::mutex>& lk) {
    while (!outbox_.empty() && conn_) {
      std::deque<Out> out;
      out.swap(outbox_);
      lk.unlock();
      std::optional<std::string> failed;
      bool eof = false;
      for (auto& o : out) {
        Status st = o.ping ? send_ping(*conn_) : send_json(*conn_, o.message);
        if (!st) {
          // A send cut short by the relay's close is named by the close.
          failed = relay_failed_read(*conn_, &eof).value_or(st.error());
          break;
        }
      }
      lk.lock();
      if (failed) {
        lost(*failed, eof);
        return false;
      }
    }
    return true;
  }

  void run() {
    std::unique_lock lk(m_);
    while (!stopping_) {
      try {
        if (!conn_) {
          if (want_connect_) {
            connect(lk);
            continue;
          }
          io_cv_.wait(lk, [&] { return stopping_ || want_connect_; });
          continue;
        }
        auto now = RelayClock::now();
        if (info_started_ && !info_done_) {
          if (auto doc = relay_info_result(*conn_)) {
            info_done_ = true;
            if (auto n = relay_info_max_subscriptions(*doc)) limit_ = std::min(limit_, *n);
          }
        }
        if (auth_await_ && now >= auth_await_until_) auth_wait_over();
        look_for_silence(now);
        pump(now);
        if (!flush(lk)) continue;
        const auto until = next_timer(now);
        lk.unlock();
        bool eof = false;
        auto text = read_relay_text_or_wake(*conn_, until, false, &eof);
        lk.lock();
        if (!text) {
          lost(text.error(), eof);
          continue;
        }
        if (*text) on_text(**text, RelayClock::now());
      } catch (const std::exception& e) {
        if (!lk.owns_lock()) lk.lock();
        lost(fmt::format("сбой потока релея: {}", e.what()), false);
      }
    }
    // Leaving: what is still to say (CLOSE) goes out, then the close frame.
    try {
      if (conn_) {
        if (flush(lk) && conn_) {
          lk.unlock();
          relay_close(*conn_);
          lk.lock();
        }
        conn_.reset();
      }
    } catch (...) {
      if (!lk.owns_lock()) lk.lock();
      conn_.reset();
    }
  }

  const std::string url_;
  std::vector<std::shared_ptr<LinkClient::Box>> boxes_;
  std::optional<RelayConnection> conn_;
  std::condition_variable io_cv_;
  std::atomic<bool> stopping_{false};
  bool want_connect_ = false;
  bool connecting_ = false;
  std::deque<Out> outbox_;
  std::map<Key, Sub> subs_;
  std::map<std::string, Key> wires_;
  std::set<std::string> used_wires_;
  std::deque<Key> queue_;
  std::size_t open_ = 0;
  std::size_t limit_ = SIZE_MAX;
  milliseconds pace_{0};
  RelayClock::time_point next_send_at_{};
  RelayClock::time_point opened_at_{};
  RelayClock::time_point last_rx_{};
  bool answered_ = false;
  bool info_started_ = false;
  bool info_done_ = false;
  Auth auth_ = Auth::None;
  std::string auth_id_;
  bool auth_by_link_ = false;
  int auth_tries_ = 0;          // AUTH events the link signed on this connection
  bool auth_await_ = false;     // a refused AUTH waits for the relay's next challenge
  RelayClock::time_point auth_await_until_{};
  uint64_t challenge_seq_ = 0;  // challenges the relay sent on this connection
  uint64_t signed_seq_ = 0;     // of them, when the last AUTH was signed
  LinkClient::Box* auth_signer_ = nullptr;
  std::string challenge_;  // the newest the relay sent on this connection
  std::optional<KeyPair> auth_keys_;
  std::string auth_refusal_;
  std::string auth_reason_;  // the relay's words with the last refusal
  std::vector<std::pair<LinkClient::Box*, std::string>> raw_waiters_;
  std::thread io_;  // last: started once everything above is made
};

namespace {

struct LinkPool {
  std::mutex m;
  std::map<std::pair<std::string, std::string>, std::weak_ptr<RelayLink>> links;
  static LinkPool& get() {
    static LinkPool* p = new LinkPool;  // never destroyed: links may end after main
    return *p;
  }
};

}  // namespace

LinkClient::LinkClient(std::shared_ptr<RelayLink> link, bool raw) : link_(std::move(link)), box_(std::make_shared<Box>()) {
  box_->raw = raw;
  link_->join(box_);
}

LinkClient::~LinkClient() {
  link_->leave(box_.get());
  box_.reset();
  link_.reset();
}

std::optional<LinkItem> LinkClient::next(RelayClock::time_point deadline) {
  std::unique_lock lk(link_->m_);
  box_->cv.wait_until(lk, deadline, [&] { return !box_->items.empty(); });
  if (box_->items.empty()) return std::nullopt;
  LinkItem i = std::move(box_->items.front());
  box_->items.pop_front();
  return i;
}

void LinkClient::request(const std::string& sub, const Json& filter, milliseconds connect_timeout) {
  link_->request(box_.get(), sub, filter, connect_timeout);
}

void LinkClient::close(const std::string& sub) { link_->close(box_.get(), sub); }

void LinkClient::sign_in(const KeyPair& keys) { link_->sign_in(box_.get(), keys); }

void LinkClient::send(const Json& message) { link_->send(box_.get(), message); }

void LinkClient::ping() { link_->ping(); }

bool LinkClient::authed() const { return link_->authed(); }

std::string relay_link_own_identity(const std::string& identity) { return identity + "\nreads"; }

std::unique_ptr<LinkClient> relay_link_join(const std::string& url, const std::string& identity, bool raw) {
  std::shared_ptr<RelayLink> link;
  {
    auto& pool = LinkPool::get();
    std::lock_guard lk(pool.m);
    std::erase_if(pool.links, [](const auto& e) { return e.second.expired(); });
    auto& slot = pool.links[{url, identity}];
    link = slot.lock();
    if (!link) {
      link = std::make_shared<RelayLink>(url);
      slot = link;
    }
  }
  return std::unique_ptr<LinkClient>(new LinkClient(std::move(link), raw));
}

}  // namespace tw
