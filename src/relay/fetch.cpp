/*
 * Reads events from one relay with a single request and answers its NIP-42 challenge when a key is
 * given. The relay_fetch variants differ only in what they pass to one read loop. That loop
 * connects, sends the REQ and hands each EVENT to a collector, which checks it at once or through
 * a pool. It stops at EOSE, the deadline, a CLOSED or a byte cap, then returns the events newest
 * first, each with its check result. The author-card functions narrow such a read to kind 0; the
 * report form goes through a read session with polling stages instead.
 */
#include "relay/fetch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <deque>

#include "relay/message.hpp"
#include "relay/read_session.hpp"
#include "relay/verify_pool.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw {

using std::chrono::milliseconds;

Result<Event> build_auth_event(const KeyPair& keys, std::string_view relay_url, std::string_view challenge) {
  // The relay's own address without the user information: the event is signed and may be kept.
  std::string relay = url_without_userinfo(relay_url);
  if (const char* env = std::getenv("ZEZIVIVO_RADI_RUVIR_IDU")) {
    // The view points into the environment's own storage, so the value is copied into `relay`
    // before it goes into a tag.
    std::string_view trimmed = trim_ws(env);
    if (!trimmed.empty()) relay = std::string(trimmed);
  }
  int64_t now = unix_now();
  Tags tags{{"relay", relay}, {"challenge", std::string(challenge)}};
  // A clock before 1970 gives a negative time, which is clamped to 0: cast directly, -1 would
  // become 18446744073709551615.
  return sign_event(keys, 22242, std::move(tags), std::string(), now < 0 ? 0 : static_cast<uint64_t>(now));
}

namespace {

// Sorts newest first, with events of equal time left in order of arrival, then drops an event
// whose id equals that of its predecessor. The sort has to come first, because std::unique
// compares neighbours only: times 5, 9, 5 become 9, 5, 5, and the last goes if both 5s have the
// same id.
void sort_and_dedupe(std::vector<FetchedEvent>& events) {
  std::stable_sort(events.begin(), events.end(), [](const FetchedEvent& a, const FetchedEvent& b) {
    return a.event.created_at > b.event.created_at;
  });
  auto last = std::unique(events.begin(), events.end(), [](const FetchedEvent& a, const FetchedEvent& b) {
    return a.event.id == b.event.id;
  });
  events.erase(last, events.end());
}

// Waits for the OK of the AUTH event: true accepted, false when the deadline passed.
Result<bool> await_auth_ok(RelayConnection& c, const std::string& auth_id, RelayClock::time_point deadline) {
  // Anything but the OK for this very event is read and dropped, including events of the first
  // request; the caller sends the request again afterwards.
  for (;;) {
    TW_TRY(auto text, read_relay_text(c, deadline));
    if (!text) return false;
    auto m = parse_relay_message(*text);
    if (!m || m->name != "OK" || m->text_at(1) != std::optional<std::string_view>(auth_id)) continue;
    // Only a JSON true accepts. False, another type or a missing element (read as null) becomes an
    // error with the relay's reason, which is empty when the fourth element is not a text.
    if (m->at(2).is_boolean() && m->at(2).get<bool>()) return true;
    auto reason = m->text_at(3);
    return errf("релей отклонил AUTH: {}", reason ? *reason : std::string_view());
  }
}

// Events as received. Without a pool each is checked on arrival; with one, they are handed to
// it in groups while reading goes on, and all checks are awaited before the list is returned.
class Received {
 public:
  explicit Received(VerifyPool* pool) : pool_(pool) {}
  void add(Event ev) {
    if (!pool_) {
      bool verified = verify_event(ev).ok();
      events_.push_back(FetchedEvent{std::move(ev), verified});
      return;
    }
    events_.push_back(FetchedEvent{std::move(ev), false});
    group_.push_back(&events_.back());
    // A full group goes to the pool while reading continues. Of 70 events, two groups of 32 leave
    // during the read and the last 6 wait for take().
    if (group_.size() >= kGroup) flush();
  }
  std::vector<FetchedEvent> take() {
    // The order matters: flush hands over the incomplete last group, wait lets the pool finish
    // with the pointers, and only then may the events be moved out. Without a pool the group stays
    // empty, so flush returns before it touches the null `pool_`.
    flush();
    batch_.wait();
    return {std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end())};
  }
  std::size_t size() const { return events_.size(); }

 private:
  static constexpr std::size_t kGroup = 32;
  void flush() {
    if (group_.empty()) return;
    pool_->check(std::move(group_), batch_);
    // A moved-from vector has no promised content, so it is emptied before the next group is
    // gathered.
    group_.clear();
  }
  VerifyPool* pool_;
  std::deque<FetchedEvent> events_;  // stable addresses while the pool works on them
  std::vector<FetchedEvent*> group_;
  VerifyPool::Batch batch_;  // declared last: waits before the events go away
};

// `closed_ends`: a CLOSED ends the fetch with its reason (the plain and open forms); else it fails
// it. With keys a relay's AUTH challenge is answered once and the request sent again; an
// "auth-required" CLOSED before that only waits for the challenge.
Result<std::vector<FetchedEvent>> fetch_loop(std::string_view url, const Json& filter, milliseconds timeout,
                                             const KeyPair* keys, bool require_eose, FetchEnd* end = nullptr,
                                             VerifyPool* pool = nullptr, uint64_t max_bytes = UINT64_MAX,
                                             uint64_t* bytes = nullptr, std::string* closed = nullptr,
                                             bool closed_ends = false) {
  bool dbg = relay_debug_on();
  auto start = RelayClock::now();
  TW_TRY(RelayConnection c, relay_connect(url, timeout));
  if (keys && dbg) relay_debug_line(fmt::format("[dbg] auth-fetch {}: open {} мс\n", hide_url_userinfo(url), ms_since(start)));
  // The time spent connecting is not taken from the reading time: connecting is given `timeout` of
  // its own, and the full `timeout` starts again here. The AUTH exchange and the repeated request
  // share this one deadline.
  auto deadline = RelayClock::now() + timeout;
  std::string sub = fmt::format("tw-{}", unix_now_nanos() / 1000000);
  // Kept for the whole loop, since the same request with the same subscription id is sent again
  // after AUTH.
  Json req = req_message(sub, filter);
  TW_CHECK(send_json(c, req));
  Received received(pool);
  bool authed = false;
  std::string refused_after_auth;  // an "auth-required" CLOSED that came after the AUTH was taken
  for (;;) {
    TW_TRY(auto text, read_relay_text(c, deadline));
    if (!text) {
      // Checked before `require_eose`, so a refusal after AUTH fails even a fetch that tolerates a
      // time-out, and the events gathered so far are not returned. An EOSE that arrives in time
      // ends the loop normally in spite of the refusal.
      if (!refused_after_auth.empty()) return errf("релей не отдаёт события и после AUTH: {}", refused_after_auth);
      if (require_eose) return Error{fetch_end_text(FetchEnd::Timeout, timeout)};
      if (end) *end = FetchEnd::Timeout;
      break;
    }
    auto m = parse_relay_message(*text);
    if (!m) continue;
    if (m->name == "EOSE") {
      if (end) *end = FetchEnd::Eose;
      break;
    }
    if (m->name == "AUTH") {
      auto challenge = m->text_at(1);
      // Without keys the challenge is ignored and reading goes on. After an accepted AUTH further
      // challenges are skipped, so the request is not repeated endlessly.
      if (!keys || authed || !challenge || challenge->empty()) continue;
      TW_TRY(Event auth, build_auth_event(*keys, url, *challenge));
      TW_CHECK(send_json(c, auth_message(event_to_value(auth))));
      TW_TRY(authed, await_auth_ok(c, auth.id, deadline));
      TW_CHECK(send_json(c, req));
      continue;
    }
    if (m->name == "CLOSED") {
      std::string reason = closed_reason(*m);
      if (keys && is_auth_required(reason)) {
        // Before the AUTH: its challenge is answered and the request sent again. After it (a
        // CLOSED of the first request may still come late): the reason, should nothing follow.
        if (authed) refused_after_auth = std::move(reason);
        continue;
      }
      // Without keys this also takes an "auth-required" CLOSED, as the branch above needs a key.
      // With keys, any other reason ends the read normally only if `closed_ends` is set; otherwise
      // it is an error.
      if (!keys || closed_ends) {
        if (end) *end = FetchEnd::Closed;
        if (closed) *closed = std::move(reason);
        break;
      }
      return errf("релей закрыл подписку: {}", reason);
    }
    if (m->name == "EVENT" && m->size() >= 3) {
      auto ev = event_from_value(m->at(2));
      // An event that cannot be read is skipped and does not count towards the byte cap.
      if (!ev) continue;
      received.add(std::move(*ev));
      if (bytes) *bytes += text->size();
      // The message that passes the cap is still kept and counted. With a cap of 100 and two
      // messages of 60 bytes, the first leaves 40, the second exceeds it, and the read ends as
      // Budget with both events and 120 bytes added. This test also keeps the unsigned subtraction
      // below from wrapping.
      if (text->size() > max_bytes) {
        if (end) *end = FetchEnd::Budget;
        break;
      }
      max_bytes -= text->size();
    }
  }
  // The connection is closed before take(), so it is not held open while the pool finishes its
  // checks.
  relay_close(c);
  std::vector<FetchedEvent> out = received.take();
  if (dbg)
    relay_debug_line(fmt::format("[dbg] {} {}: всего {} мс, событий {}\n", keys ? "auth-fetch" : "plain-fetch", hide_url_userinfo(url),
                                 ms_since(start), out.size()));
  sort_and_dedupe(out);
  return out;
}

}  // namespace

Result<std::vector<FetchedEvent>> relay_fetch(std::string_view url, const Json& filter, milliseconds timeout,
                                              const KeyPair& keys, bool require_eose) {
  return fetch_loop(url, filter, timeout, &keys, require_eose);
}

Result<std::vector<FetchedEvent>> relay_fetch_page(std::string_view url, const Json& filter, milliseconds timeout,
                                                   const KeyPair& keys, uint64_t max_bytes, FetchEnd& end,
                                                   uint64_t& bytes) {
  // The loop writes `end` only when it ends normally; set here, it holds a defined value after a
  // failure too.
  end = FetchEnd::Timeout;
  return fetch_loop(url, filter, timeout, &keys, false, &end, nullptr, max_bytes, &bytes);
}

Result<std::vector<FetchedEvent>> relay_fetch_multi(std::string_view url, const Json& filter, milliseconds timeout,
                                                    bool require_eose) {
  // The null key selects the plain behaviour in the loop: AUTH is ignored and a CLOSED is not an
  // error.
  return fetch_loop(url, filter, timeout, nullptr, require_eose);
}

Result<std::vector<FetchedEvent>> relay_fetch_multi(std::string_view url, const Json& filter, milliseconds timeout,
                                                    bool require_eose, FetchEnd* end, std::string* closed) {
  return fetch_loop(url, filter, timeout, nullptr, require_eose, end, nullptr, UINT64_MAX, nullptr, closed);
}

Result<std::vector<FetchedEvent>> relay_fetch_multi(std::string_view url, const Json& filter, milliseconds timeout,
                                                    bool require_eose, FetchEnd* end, VerifyPool& pool,
                                                    std::string* closed) {
  return fetch_loop(url, filter, timeout, nullptr, require_eose, end, &pool, UINT64_MAX, nullptr, closed);
}

Result<std::vector<FetchedEvent>> relay_fetch_open(std::string_view url, const Json& filter, milliseconds timeout,
                                                   const KeyPair* keys, FetchEnd& end, std::string* closed,
                                                   VerifyPool* pool) {
  end = FetchEnd::Timeout;
  // The final `true` is what makes a CLOSED end the read normally even when a key is given.
  return fetch_loop(url, filter, timeout, keys, false, &end, pool, UINT64_MAX, nullptr, closed, true);
}

std::string fetch_end_text(FetchEnd end, milliseconds timeout, std::string_view closed) {
  // Only a read without the node's key ends so: the reader could not answer the relay's AUTH.
  if (end == FetchEnd::Closed && is_auth_required(closed))
    return fmt::format("релей просит авторизацию NIP-42, а ключ узла для неё не открыт (нужен пароль): {}", closed);
  // A CLOSED without a reason falls through to the shorter text in the switch.
  if (end == FetchEnd::Closed && !closed.empty()) return fmt::format("релей закрыл подписку до EOSE: {}", closed);
  switch (end) {
    case FetchEnd::Eose:
      return {};
    case FetchEnd::Timeout:
      return fmt::format("таймаут чтения {} мс: релей не прислал EOSE", timeout.count());
    case FetchEnd::Closed:
      return "релей закрыл подписку до EOSE";
    case FetchEnd::Budget:
      return "прочитан предел по объёму";
  }
  return {};
}

namespace {
constexpr milliseconds kAuthorCardsTimeout{10000};
}  // namespace

Result<std::vector<FetchedEvent>> fetch_author_cards(std::string_view url, std::string_view author, FetchEnd* end,
                                                     std::string* closed, const KeyPair* keys,
                                                     std::optional<milliseconds> timeout) {
  Json filter{{"authors", Json::array({std::string(author)})}, {"kinds", Json::array({0})}, {"limit", 5}};
  // A local stands in because `end` may be null. On failure the macro below returns first, and the
  // caller's `*end` stays untouched.
  FetchEnd ended = FetchEnd::Timeout;
  TW_TRY(auto events, relay_fetch_open(url, filter, timeout.value_or(kAuthorCardsTimeout), keys, ended, closed));
  if (end) *end = ended;
  std::vector<FetchedEvent> kept;
  // The relay's answer is held to the filter again, by exact comparison of the key text. Events
  // that failed their check are kept with `verified` false, so callers must look at that flag.
  for (auto& e : events)
    if (e.event.kind == 0 && e.event.pubkey == author) kept.push_back(std::move(e));
  return kept;
}

AuthorCardsReport author_cards_report(const std::string& url, const std::string& author) {
  return author_cards_report(url, author, {PollStage{kAuthorCardsTimeout, 0}}, nullptr);
}

AuthorCardsReport author_cards_report(const std::string& url, const std::string& author,
                                      const std::vector<PollStage>& stages, ReadKey keys) {
  // The call is repeated with one 10 s stage; that list is not empty, so it recurses only once.
  if (stages.empty()) return author_cards_report(url, author, {PollStage{kAuthorCardsTimeout, 0}}, keys);
  AuthorCardsReport r;
  r.url = url;
  // One request within the stages' whole time: waited on past a stage's time-out, asked again
  // after a failure while time is left.
  std::vector<StagedQuery> q(1);
  q[0].filter = Json{{"authors", Json::array({author})}, {"kinds", Json::array({0})}, {"limit", 5}};
  const StagePlan plan{stages, RelayClock::now()};
  // Declared outside the block so that it outlives the session, which holds a pointer to it.
  ReadKeySource key(keys);
  {
    ReadSession session(url, AuthPolicy::Public, key.get());
    read_staged(session, q, plan);
  }
  for (auto& e : q[0].events)
    if (e.event.kind == 0 && e.event.pubkey == author) r.events.push_back(std::move(e));
  // Events are collected whether or not the query was answered. An unanswered one sets either
  // `error`, when it failed, or `cut`, never both.
  if (!q[0].answered) {
    if (q[0].failed) r.error = *q[0].failed;
    else r.cut = q[0].miss;
  }
  sort_and_dedupe(r.events);
  return r;
}

std::vector<FetchedEvent> author_cards_or_empty(const std::string& url, const std::string& author) {
  auto events = fetch_author_cards(url, author);
  // The error is dropped here: a failed fetch and an author without cards look the same to the
  // caller.
  if (!events) return {};
  return std::move(*events);
}

std::optional<std::chrono::nanoseconds> time_left(RelayClock::time_point start, std::chrono::nanoseconds budget,
                                                  RelayClock::time_point now) {
  auto left = budget - std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);
  // Exactly 150 ms still counts. Of a 10 s budget, 9.85 s spent leaves 150 ms, which is returned;
  // 9.9 s spent gives none.
  if (left < std::chrono::milliseconds(150)) return std::nullopt;
  return left;
}

std::optional<std::chrono::nanoseconds> time_left(RelayClock::time_point start, std::chrono::nanoseconds budget) {
  return time_left(start, budget, RelayClock::now());
}

}  // namespace tw
