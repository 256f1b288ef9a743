#include "relay/wrap_pages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "db/meta.hpp"
#include "relay/connection.hpp"
#include "util/time.hpp"

namespace tw {

namespace {

int64_t created_at_of(const FetchedEvent& fe) {
  return fe.event.created_at > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                                 : static_cast<int64_t>(fe.event.created_at);
}

std::string wrap_polls_key(std::string_view reader) { return fmt::format("wraps_polled_{}", reader); }

}  // namespace

Result<std::vector<FetchedEvent>> fetch_wrap_pages(const Json& filter, std::optional<int64_t> floor,
                                                   const WrapPageFetch& fetch, WrapPaging& paging, uint32_t bound) {
  paging = WrapPaging{};
  paging.started_at = unix_now();
  const auto limit_it = filter.find("limit");
  uint64_t limit = 0;
  if (limit_it != filter.end() && limit_it->is_number_integer() && limit_it->get<int64_t>() > 0)
    limit = limit_it->get<uint64_t>();
  std::vector<FetchedEvent> all;
  std::unordered_set<std::string> seen;
  std::optional<int64_t> until;
  RelayClock::time_point later_start{};
  for (;;) {
    Json page_filter = filter;
    if (until) page_filter["until"] = *until;
    const bool later = paging.pages > 0;
    if (paging.pages == 1) later_start = RelayClock::now();
    auto page = fetch(page_filter, later);
    if (!page) {
      if (!later) return Error{std::move(page).error()};
      paging.complete = false;
      paging.page_error = page.error();
      paging.failed_page = paging.pages + 1;
      break;
    }
    ++paging.pages;
    std::size_t fresh = 0;
    int64_t oldest = INT64_MAX;
    bool ignores_until = false;
    for (auto& fe : *page) {
      const int64_t t = created_at_of(fe);
      oldest = std::min(oldest, t);
      if (until && t > *until) ignores_until = true;
      if (seen.insert(fe.event.id).second) {
        all.push_back(std::move(fe));
        ++fresh;
      }
    }
    // A short page is the relay's last; the floor is as far back as wraps since the previous
    // poll can lie.
    if (limit == 0 || page->size() < limit) break;
    if (floor && oldest <= *floor) break;
    if (ignores_until) {
      paging.complete = false;
      paging.page_error = "релей не учитывает until";
      paging.failed_page = paging.pages;
      break;
    }
    if (paging.pages >= bound) {
      paging.complete = false;
      paging.bound_hit = true;
      break;
    }
    // `until` includes its second; a page of nothing new is a full second of wraps: step past it.
    const int64_t next = fresh == 0 ? oldest - 1 : oldest;
    if (next < 0) break;
    until = next;
  }
  if (paging.pages > 1 || !paging.page_error.empty()) paging.later_pages = RelayClock::now() - later_start;
  std::stable_sort(all.begin(), all.end(),
                   [](const FetchedEvent& a, const FetchedEvent& b) { return a.event.created_at > b.event.created_at; });
  return all;
}

Result<std::vector<FetchedEvent>> relay_fetch_wrap_pages(std::string_view url, const Json& filter,
                                                         std::chrono::milliseconds timeout, const KeyPair& keys,
                                                         std::optional<int64_t> floor, WrapPaging& paging) {
  return fetch_wrap_pages(
      filter, floor,
      [&](const Json& f, bool later) { return relay_fetch(url, f, timeout, keys, /*require_eose=*/later); }, paging);
}

std::string wrap_paging_warning(std::string_view url, const WrapPaging& paging, uint64_t limit) {
  if (paging.bound_hit)
    return fmt::format(
        "предупреждение: релей {}: gift wrap — прочитан предел в {} страниц по {}; более ранние обёртки не "
        "прочитаны\n",
        url, paging.pages, limit);
  if (!paging.page_error.empty())
    return fmt::format("предупреждение: релей {}: gift wrap, страница {}: {}; более ранние обёртки не прочитаны\n",
                       url, paging.failed_page, paging.page_error);
  return {};
}

void note_wrap_paging(std::map<std::string, int64_t>& polls, const std::string& url, const WrapPaging& paging,
                      uint64_t limit) {
  if (auto warning = wrap_paging_warning(url, paging, limit); !warning.empty()) relay_debug_line(warning);
  if (paging.complete) polls[url] = paging.started_at;
}

std::map<std::string, int64_t> wrap_polls_load(Db& db, std::string_view reader) {
  std::map<std::string, int64_t> out;
  auto text = meta_get(db, wrap_polls_key(reader));
  if (!text) return out;
  auto v = parse_json(*text);
  if (!v || !v->is_object()) return out;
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

std::optional<int64_t> wrap_floor(const std::map<std::string, int64_t>& polls, const std::string& url) {
  auto it = polls.find(url);
  if (it == polls.end()) return std::nullopt;
  return sat_add(it->second, -kWrapTimeSpread);
}

}  // namespace tw
