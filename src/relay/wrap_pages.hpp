// Paging back through gift wraps. A wrap is dated up to two days before it was sent, so the
// newest `limit` wraps a relay returns may all be newer than a wrap sent earlier: a flood from
// fresh keys hides it. When a page comes back full, the wraps before the oldest one seen are
// asked for (`until`), down to the previous complete poll's time minus that spread.
//
// Each page is handed on as it arrives (nothing is kept across pages but the ids seen), and a
// poll of one relay stops at a bound of pages, a budget of bytes or its deadline. A poll that
// stops early keeps where it stopped (meta "wraps_resume_{reader}"): the next poll reads what
// is left from there down to the floor first, then what is new, so it catches up. Only a poll that read
// down to the floor moves the relay's previous poll time (meta "wraps_polled_{reader}"); a page
// that ended without EOSE is never taken as the relay's last, and a poll with such a page (or a
// failed one) did not answer: its marks stay as they were.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "relay/fetch.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

// How far back a wrap's created_at may lie before its sending.
inline constexpr int64_t kWrapTimeSpread = 172800;
// Pages of one relay's poll.
inline constexpr uint32_t kWrapPageBound = 50;
// Bytes of EVENT messages read in one relay's poll.
inline constexpr uint64_t kWrapPollBytes = 64ull << 20;
// The whole poll of one relay, all pages together.
inline constexpr std::chrono::milliseconds kWrapPollTime{60000};

// A poll that stopped early: the wraps dated up to `until` (and down to the floor of the last
// complete poll) are unread; every other wrap sent before `polled` has been read.
struct WrapResume {
  int64_t until = 0;
  int64_t polled = 0;
  bool operator==(const WrapResume&) const = default;
};

// The marks of one relay.
struct WrapRelayMarks {
  std::optional<int64_t> polled;  // the last poll that read down to its floor
  std::optional<WrapResume> resume;
  bool operator==(const WrapRelayMarks&) const = default;
};

// The marks of one reader ("requests", "grants", "chat") for every relay.
struct WrapMarks {
  std::map<std::string, int64_t> polled;
  std::map<std::string, WrapResume> resume;
  WrapRelayMarks of(const std::string& url) const;
  void set(const std::string& url, const WrapRelayMarks& m);
};

struct WrapPollLimits {
  std::chrono::milliseconds page_timeout{10000};  // each page
  uint32_t bound = kWrapPageBound;
  uint64_t bytes = kWrapPollBytes;
  std::chrono::milliseconds whole = kWrapPollTime;
  // The first page must end by then (the polling stages' end), whatever its time-out.
  std::optional<std::chrono::steady_clock::time_point> first_by;
};

// How one relay's poll ended.
struct WrapPaging {
  int64_t started_at = 0;  // Unix seconds just before the first page
  uint32_t pages = 0;
  uint64_t bytes = 0;
  uint64_t byte_budget = 0;  // the poll's budget, for the warning
  std::chrono::milliseconds time_budget{0};
  bool complete = true;      // every wrap down to the floor (or the relay's last) was read
  bool bound_hit = false;    // stopped at the page bound
  bool budget_hit = false;   // stopped at the byte budget
  bool time_hit = false;     // stopped at the poll's deadline after pages that answered
  bool until_ignored = false;  // stopped: the relay answers a page with wraps after its `until`
  std::string page_error;    // a page that failed or ended without EOSE: the poll did not answer
  uint32_t failed_page = 0;  // its number (or the page that ignored `until`)
  WrapRelayMarks marks;      // the relay's marks after this poll
};

// One page as fetched.
struct WrapPage {
  std::vector<FetchedEvent> events;
  FetchEnd end = FetchEnd::Eose;
  uint64_t bytes = 0;
};
// Fetches one page: the filter, its time-out and its byte cap.
using WrapPageFetch =
    std::function<Result<WrapPage>(const Json& filter, std::chrono::milliseconds timeout, uint64_t max_bytes)>;
// Handles the wraps of one page not seen before in this poll, as the page arrives.
using WrapPageSink = std::function<void(std::vector<FetchedEvent>&& events)>;

// One relay's poll: `filter` carries the page size as "limit". After a poll that stopped early,
// first the rest below where it stopped, down to the floor; once that is read, the wraps sent
// since (down to the previous poll's time minus the spread). All passes share the poll's
// bounds. A first page that fails is the error; any later failure ends the poll incomplete
// with the marks of what was read.
Status poll_wrap_pages(const Json& filter, const WrapRelayMarks& marks, const WrapPageFetch& fetch,
                       const WrapPageSink& sink, const WrapPollLimits& limits, WrapPaging& paging);

// The same over the network, with NIP-42 authentication.
Status relay_poll_wrap_pages(std::string_view url, const Json& filter, const KeyPair& keys,
                             const WrapRelayMarks& marks, const WrapPollLimits& limits, const WrapPageSink& sink,
                             WrapPaging& paging);

// The same on a session shared with the relay's other subscriptions, which go on while a page
// is read (`on_end` as for ReadSession::run); a CLOSED page fails with the relay's reason.
class ReadSession;
Status session_poll_wrap_pages(ReadSession& session, const Json& filter, const WrapRelayMarks& marks,
                               const WrapPollLimits& limits, const WrapPageSink& sink, WrapPaging& paging,
                               const std::function<void(std::size_t)>& on_end = {});

// Why a poll did not answer: a page failed or ended without EOSE ("gift wrap, страница N: …");
// none when every page it asked answered.
std::optional<std::string> wrap_paging_miss(const WrapPaging& paging);

// The warning (one line, no line feed) of a poll that answered every page it asked but stopped
// at a bound, leaving older wraps unread; empty otherwise.
std::string wrap_paging_warning(std::string_view url, const WrapPaging& paging, uint64_t limit);

// After one relay's poll that answered: its marks taken over, its warning written on stderr and
// returned. A poll that did not answer leaves the relay's marks as they were.
std::string note_wrap_paging(WrapMarks& marks, const std::string& url, const WrapPaging& paging, uint64_t limit);

// The previous complete polls of one reader: relay URL -> Unix seconds (meta
// "wraps_polled_{reader}", a JSON object). Anything unreadable counts as no poll.
std::map<std::string, int64_t> wrap_polls_load(Db& db, std::string_view reader);
// Stored for the given relays only; an error is returned as its text.
Status wrap_polls_save(Db& db, std::string_view reader, const std::map<std::string, int64_t>& polls);
// The same for the relays `urls` only: relays no longer read are dropped.
Status wrap_polls_save(Db& db, std::string_view reader, const std::map<std::string, int64_t>& polls,
                       const std::vector<std::string>& urls);
// Both marks of one reader; a resume entry that does not read is dropped.
WrapMarks wrap_marks_load(Db& db, std::string_view reader);
Status wrap_marks_save(Db& db, std::string_view reader, const WrapMarks& marks, const std::vector<std::string>& urls);
// The floor of a relay's next paging: its previous poll minus the spread; none without one.
std::optional<int64_t> wrap_floor(const std::map<std::string, int64_t>& polls, const std::string& url);

// Batches handed from relay threads to the calling thread, which handles them one at a time
// (the database stays on that thread). A relay thread waits until its batch is handled, so at
// most one batch per relay is held at once.
template <class T>
class BatchHandoff {
 public:
  explicit BatchHandoff(std::size_t producers) : left_(producers) {}

  // On a relay thread: returns once the calling thread has handled the batch.
  void deliver(T batch) {
    std::unique_lock lk(m_);
    const uint64_t ticket = ++queued_;
    queue_.push_back(std::move(batch));
    cv_.notify_all();
    cv_.wait(lk, [&] { return handled_ >= ticket; });
  }
  // On a relay thread, once it delivers nothing more.
  void producer_done() {
    std::lock_guard lk(m_);
    if (left_ > 0) --left_;
    cv_.notify_all();
  }
  // On the calling thread: handles every batch until all producers are done.
  void serve(const std::function<void(T&)>& handle) {
    std::unique_lock lk(m_);
    for (;;) {
      cv_.wait(lk, [&] { return !queue_.empty() || left_ == 0; });
      if (queue_.empty()) return;
      T batch = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      try {
        handle(batch);
      } catch (...) {
        // A failed batch is dropped; the relay thread must not wait for ever.
      }
      lk.lock();
      ++handled_;
      cv_.notify_all();
    }
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  uint64_t queued_ = 0;
  uint64_t handled_ = 0;
  std::size_t left_;
};

}  // namespace tw
