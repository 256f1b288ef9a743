/*
 * Reads a relay's gift wraps page by page, newest first, and works out the marks the next poll
 * starts from. The relay and session entry points each wrap their fetch in a lambda for
 * poll_wrap_pages, which runs up to two passes of one WrapPoller. A pass reports through its
 * result, `stopped` and the WrapPaging it fills; note_wrap_paging then takes the marks over unless
 * a page failed. The marks are stored in meta as two JSON objects per reader.
 */
#include "relay/wrap_pages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "db/meta.hpp"
#include "relay/connection.hpp"
#include "relay/read_session.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw {

namespace {

// created_at is unsigned and comes with the event, so a value above INT64_MAX is clamped; a plain
// cast would turn it negative and make it look the oldest of its page.
int64_t created_at_of(const FetchedEvent& fe) {
  return fe.event.created_at > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                                 : static_cast<int64_t>(fe.event.created_at);
}

std::string wrap_polls_key(std::string_view reader) { return fmt::format("wraps_polled_{}", reader); }
std::string wrap_resume_key(std::string_view reader) { return fmt::format("wraps_resume_{}", reader); }

// A poll at 1000000 gives the floor 827200. With no earlier poll there is no floor, and a pass
// goes on to the relay's last page unless a bound or a failure stops it.
std::optional<int64_t> floor_below(std::optional<int64_t> polled) {
  if (!polled) return std::nullopt;
  return sat_add(*polled, -kWrapTimeSpread);
}

// One poll's pages, shared by its passes: the counters that bound it and the ids seen.
class WrapPoller {
 public:
  WrapPoller(const Json& filter, const WrapPageFetch& fetch, const WrapPageSink& sink, const WrapPollLimits& limits,
             WrapPaging& paging)
      : filter_(filter), fetch_(fetch), sink_(sink), limits_(limits), paging_(paging) {
    // Without a positive integer limit, limit_ stays 0 and pass() takes the first page that ends
    // with EOSE as the last.
    const auto it = filter.find("limit");
    if (it != filter.end() && it->is_number_integer() && it->get<int64_t>() > 0) limit_ = it->get<uint64_t>();
    deadline_ = start_ + limits.whole;
  }

  // Pages from `from` (none: the newest) down to `floor`. True when it read down there (or to
  // the relay's last page). `stopped` is the until of the first page not read in full: none
  // when the first page of the pass was not.
  Result<bool> pass(std::optional<int64_t> from, std::optional<int64_t> floor, std::optional<int64_t>& stopped) {
    std::optional<int64_t> until = from;
    for (;;) {
      // Set before the checks, so any early return leaves the until of the page still owed. After
      // a full page of new wraps whose oldest is dated 5000, a stop at the page bound gives 5000.
      stopped = until;
      if (paging_.pages >= limits_.bound) {
        paging_.bound_hit = true;
        return false;
      }
      if (paging_.bytes >= limits_.bytes) {
        paging_.budget_hit = true;
        return false;
      }
      const auto now = RelayClock::now();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now);
      if (left < std::chrono::milliseconds(150)) {
        paging_.time_hit = true;
        return false;
      }
      auto timeout = std::min(limits_.page_timeout, left);
      auto shown = timeout;  // the time-out a cut page is named with
      // first_by matters only until a page has answered. Running out here fills page_error instead
      // of time_hit, so the poll counts as not answered.
      if (paging_.pages == 0 && limits_.first_by) {
        const auto first_left = std::chrono::duration_cast<std::chrono::milliseconds>(*limits_.first_by - now);
        if (first_left < std::chrono::milliseconds(150)) {
          paging_.page_error = fetch_end_text(FetchEnd::Timeout, limits_.page_timeout);
          paging_.failed_page = 1;
          return false;
        }
        timeout = std::min(timeout, first_left);
        shown = limits_.page_timeout;
      }
      Json page_filter = filter_;
      if (until) page_filter["until"] = *until;
      // The byte check above keeps this subtraction from wrapping: with 60 of 64 MiB read, the
      // page may take 4.
      auto page = fetch_(page_filter, timeout, limits_.bytes - paging_.bytes);
      if (!page) {
        if (paging_.pages == 0) return Error{std::move(page).error()};
        paging_.page_error = page.error();
        paging_.failed_page = paging_.pages + 1;
        return false;
      }
      ++paging_.pages;
      paging_.bytes += page->bytes;
      const std::size_t size = page->events.size();
      std::vector<FetchedEvent> fresh;
      int64_t oldest = INT64_MAX;
      bool ignores_until = false;
      for (auto& fe : page->events) {
        const int64_t t = created_at_of(fe);
        oldest = std::min(oldest, t);
        if (until && t > *until) ignores_until = true;
        if (seen_.insert(fe.event.id).second) fresh.push_back(std::move(fe));
      }
      page->events.clear();
      page->events.shrink_to_fit();
      const std::size_t fresh_count = fresh.size();
      // Handed on before the page's end is judged, so the wraps of a cut page reach the sink too.
      // A later poll may bring them again, because seen_ lasts for one poll.
      if (!fresh.empty()) sink_(std::move(fresh));
      if (page->end == FetchEnd::Budget) {
        paging_.budget_hit = true;
        return false;
      }
      // pages already counts this page, so > 1 means an earlier one answered. With 4 s left of the
      // poll and a 10 s page time-out, a cut here is time_hit; on the first page it becomes a
      // page_error.
      if (page->end == FetchEnd::Timeout && timeout < limits_.page_timeout && paging_.pages > 1) {
        // Cut by the poll's own deadline after pages that answered: a bound, like the others.
        paging_.time_hit = true;
        return false;
      }
      if (page->end != FetchEnd::Eose) {
        // Cut by its time-out: what came may not be all of the page, so it is not the last.
        paging_.page_error = fetch_end_text(page->end, shown);
        paging_.failed_page = paging_.pages;
        return false;
      }
      // A short page is the relay's last; the floor is as far back as wraps since the previous
      // poll can lie.
      if (limit_ == 0 || size < limit_) return true;
      if (floor && oldest <= *floor) return true;
      if (ignores_until) {
        // It answers, but paging back cannot go on: a bound like the others.
        paging_.until_ignored = true;
        paging_.failed_page = paging_.pages;
        return false;
      }
      // `until` includes its second; a page of nothing new is a full second of wraps: step past it.
      const int64_t next = fresh_count == 0 ? oldest - 1 : oldest;
      if (next < 0) return true;
      until = next;
    }
  }

 private:
  const Json& filter_;
  const WrapPageFetch& fetch_;
  const WrapPageSink& sink_;
  const WrapPollLimits& limits_;
  WrapPaging& paging_;
  uint64_t limit_ = 0;
  RelayClock::time_point start_ = RelayClock::now();
  RelayClock::time_point deadline_;
  // Kept across both passes: their date ranges can overlap, and this keeps a wrap from reaching
  // the sink twice.
  std::unordered_set<std::string> seen_;
};

}  // namespace

WrapRelayMarks WrapMarks::of(const std::string& url) const {
  WrapRelayMarks m;
  if (auto it = polled.find(url); it != polled.end()) m.polled = it->second;
  if (auto it = resume.find(url); it != resume.end()) m.resume = it->second;
  return m;
}

// Replaces both marks of the relay: an empty field erases its entry, so a resume that was caught
// up does not linger.
void WrapMarks::set(const std::string& url, const WrapRelayMarks& m) {
  if (m.polled) polled[url] = *m.polled;
  else polled.erase(url);
  if (m.resume) resume[url] = *m.resume;
  else resume.erase(url);
}

// Example: the last complete poll was at 1000000, and the one at 1500000 stopped with until
// 1400000. The first pass reads from 1400000 down to 827200, the second from the newest down to
// 1327200. If both finish, polled becomes started_at and the resume is gone.
Status poll_wrap_pages(const Json& filter, const WrapRelayMarks& marks, const WrapPageFetch& fetch,
                       const WrapPageSink& sink, const WrapPollLimits& limits, WrapPaging& paging) {
  paging = WrapPaging{};
  // Taken before the first page, so a wrap sent during the poll is dated no earlier than this time
  // minus the spread, and the next poll's floor still covers it.
  paging.started_at = unix_now();
  paging.byte_budget = limits.bytes;
  paging.time_budget = limits.whole;
  paging.marks = marks;
  WrapPoller poller(filter, fetch, sink, limits, paging);
  std::optional<int64_t> polled = marks.polled;
  if (marks.resume) {
    // First the rest of the poll that stopped, from where it stopped down to the old floor.
    std::optional<int64_t> stopped;
    auto rest = poller.pass(marks.resume->until, floor_below(marks.polled), stopped);
    if (!rest) return Error{std::move(rest).error()};
    if (!*rest) {
      paging.complete = false;
      // The old floor was not reached, so marks.polled stays and only until moves; resume->polled
      // still names the poll being caught up.
      paging.marks.resume = WrapResume{stopped.value_or(marks.resume->until), marks.resume->polled};
      return {};
    }
    // Every wrap sent before the stopped poll has now been read.
    polled = marks.resume->polled;
    // Recorded before the second pass, so the first pass's progress survives if the second stops
    // without reading one page in full.
    paging.marks = WrapRelayMarks{polled, std::nullopt};
  }
  // Then what is new: sent since that poll, so dated after its time minus the spread.
  std::optional<int64_t> stopped;
  auto fresh = poller.pass(std::nullopt, floor_below(polled), stopped);
  if (!fresh) return Error{std::move(fresh).error()};
  if (*fresh) {
    paging.marks = WrapRelayMarks{paging.started_at, std::nullopt};
  } else {
    paging.complete = false;
    // Everything dated after `stopped` has been read; without it nothing is known to be.
    if (stopped) paging.marks = WrapRelayMarks{polled, WrapResume{*stopped, paging.started_at}};
  }
  return {};
}

Status relay_poll_wrap_pages(std::string_view url, const Json& filter, const KeyPair& keys,
                             const WrapRelayMarks& marks, const WrapPollLimits& limits, const WrapPageSink& sink,
                             WrapPaging& paging) {
  auto fetch = [&](const Json& f, std::chrono::milliseconds timeout, uint64_t max_bytes) -> Result<WrapPage> {
    WrapPage page;
    TW_TRY(page.events, relay_fetch_page(url, f, timeout, keys, max_bytes, page.end, page.bytes));
    return page;
  };
  return poll_wrap_pages(filter, marks, fetch, sink, limits, paging);
}

Status session_poll_wrap_pages(ReadSession& session, const Json& filter, const WrapRelayMarks& marks,
                               const WrapPollLimits& limits, const WrapPageSink& sink, WrapPaging& paging,
                               const std::function<void(std::size_t)>& on_end) {
  auto fetch = [&](const Json& f, std::chrono::milliseconds timeout, uint64_t max_bytes) -> Result<WrapPage> {
    const std::size_t sub = session.subscribe(f, RelayClock::now() + timeout, timeout, max_bytes);
    session.run_until(sub, on_end);
    SubscriptionResult r = session.take(sub);
    if (r.error) return Error{std::move(*r.error)};
    // Turned into an error here, because as a mere page end it would reach pass() without the
    // relay's reason.
    if (r.end == FetchEnd::Closed) return errf("релей закрыл подписку: {}", r.closed);
    WrapPage page;
    page.events = std::move(r.events);
    std::stable_sort(page.events.begin(), page.events.end(), [](const FetchedEvent& a, const FetchedEvent& b) {
      return a.event.created_at > b.event.created_at;
    });
    page.end = r.end;
    page.bytes = r.bytes;
    return page;
  };
  return poll_wrap_pages(filter, marks, fetch, sink, limits, paging);
}

std::optional<std::string> wrap_paging_miss(const WrapPaging& paging) {
  if (paging.page_error.empty()) return std::nullopt;
  return fmt::format("gift wrap, страница {}: {}", paging.failed_page, paging.page_error);
}

// pass() sets at most one stop flag before the poll ends, so the order of the tests does not
// matter. The figures are converted for display: 67108864 bytes >> 20 is 64 MiB, and 60000 ms
// shows as 60 s.
std::string wrap_paging_warning(std::string_view url, const WrapPaging& paging, uint64_t limit) {
  if (wrap_paging_miss(paging)) return {};
  const std::string shown = hide_url_userinfo(url);
  std::string why;
  if (paging.bound_hit)
    why = fmt::format("gift wrap — прочитан предел в {} страниц по {}", paging.pages, limit);
  else if (paging.budget_hit)
    why = fmt::format("gift wrap — прочитан предел опроса в {} МиБ", paging.byte_budget >> 20);
  else if (paging.time_hit)
    why = fmt::format("gift wrap — истекло время опроса ({} с)", paging.time_budget.count() / 1000);
  else if (paging.until_ignored)
    why = fmt::format("gift wrap, страница {}: релей не учитывает until", paging.failed_page);
  else
    return {};
  return fmt::format("предупреждение: релей {}: {}; более ранние обёртки не прочитаны", shown, why);
}

std::string note_wrap_paging(WrapMarks& marks, const std::string& url, const WrapPaging& paging, uint64_t limit) {
  // Must come before marks.set: paging.marks can have moved on even though a later page failed.
  if (wrap_paging_miss(paging)) return {};
  marks.set(url, paging.marks);
  auto warning = wrap_paging_warning(url, paging, limit);
  if (!warning.empty()) relay_debug_line(warning + "\n");
  return warning;
}

std::map<std::string, int64_t> wrap_polls_load(Db& db, std::string_view reader) {
  std::map<std::string, int64_t> out;
  auto text = meta_get(db, wrap_polls_key(reader));
  if (!text) return out;
  auto v = parse_json(*text);
  if (!v || !v->is_object()) return out;
  // Numbers above INT64_MAX are skipped, since get<int64_t> could not hold them; a relay skipped
  // here has no floor in its next poll.
  for (auto it = v->begin(); it != v->end(); ++it)
    if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX))
      out.emplace(it.key(), it->get<int64_t>());
  return out;
}

Status wrap_polls_save(Db& db, std::string_view reader, const std::map<std::string, int64_t>& polls) {
  Json v = Json::object();
  for (const auto& [url, t] : polls) v[url] = t;
  return meta_set(db, wrap_polls_key(reader), dump_compact(v));
}

Status wrap_polls_save(Db& db, std::string_view reader, const std::map<std::string, int64_t>& polls,
                       const std::vector<std::string>& urls) {
  std::map<std::string, int64_t> kept;
  for (const auto& url : urls)
    if (auto it = polls.find(url); it != polls.end()) kept.insert(*it);
  return wrap_polls_save(db, reader, kept);
}

WrapMarks wrap_marks_load(Db& db, std::string_view reader) {
  WrapMarks out;
  out.polled = wrap_polls_load(db, reader);
  auto text = meta_get(db, wrap_resume_key(reader));
  if (!text) return out;
  auto v = parse_json(*text);
  if (!v || !v->is_object()) return out;
  auto i64 = [](const Json& o, const char* key) -> std::optional<int64_t> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX))
      return std::nullopt;
    return it->get<int64_t>();
  };
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it->is_object()) continue;
    auto until = i64(*it, "until");
    auto polled = i64(*it, "polled");
    // Both halves are needed: until tells where to go on, and polled sets the floor of the pass
    // that follows.
    if (until && polled) out.resume.emplace(it.key(), WrapResume{*until, *polled});
  }
  return out;
}

Status wrap_marks_save(Db& db, std::string_view reader, const WrapMarks& marks, const std::vector<std::string>& urls) {
  TW_CHECK(wrap_polls_save(db, reader, marks.polled, urls));
  Json v = Json::object();
  for (const auto& url : urls)
    if (auto it = marks.resume.find(url); it != marks.resume.end())
      v[url] = Json{{"until", it->second.until}, {"polled", it->second.polled}};
  // A reader that never stopped early leaves no key behind.
  if (v.empty() && !meta_get(db, wrap_resume_key(reader))) return {};
  // An empty object is written over an existing key, so that resumes already caught up are not
  // loaded again.
  return meta_set(db, wrap_resume_key(reader), dump_compact(v));
}

// The same sum as floor_below, looked up by URL: a poll at 1000000 gives 827200.
std::optional<int64_t> wrap_floor(const std::map<std::string, int64_t>& polls, const std::string& url) {
  auto it = polls.find(url);
  if (it == polls.end()) return std::nullopt;
  return sat_add(it->second, -kWrapTimeSpread);
}

}  // namespace tw
