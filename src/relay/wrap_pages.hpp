// Paging back through gift wraps. A wrap is dated up to two days before it was sent, so the
// newest `limit` wraps a relay returns may all be newer than a wrap sent earlier: a flood from
// fresh keys hides it. When a poll comes back full, the wraps before the oldest one seen are
// asked for (`until`), down to the previous poll's time minus that spread, at most a bound of
// pages. The previous poll's time is kept per relay and per reader in meta.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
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
// Pages of one poll, the first one included.
inline constexpr uint32_t kWrapPageBound = 50;

// How the paging of one relay's poll ended.
struct WrapPaging {
  int64_t started_at = 0;  // Unix seconds just before the first page
  uint32_t pages = 0;
  bool complete = true;    // every wrap down to the floor (or the relay's last) was read
  bool bound_hit = false;  // stopped at the page bound
  std::string page_error;  // a later page that failed; the pages before it stand
  uint32_t failed_page = 0;  // its number
  std::chrono::nanoseconds later_pages{0};  // time spent on the pages after the first
};

// Fetches one page: the filter, and whether it is a later page (which must end with EOSE).
using WrapPageFetch = std::function<Result<std::vector<FetchedEvent>>(const Json& filter, bool later)>;

// `filter` carries the page size as "limit". Pages back while a page is full, its oldest wrap
// is newer than `floor` and fewer than `bound` pages were read. A first page that fails is the
// error; a later one ends the paging incomplete. Result: every page's events, newest first,
// each id once.
Result<std::vector<FetchedEvent>> fetch_wrap_pages(const Json& filter, std::optional<int64_t> floor,
                                                   const WrapPageFetch& fetch, WrapPaging& paging,
                                                   uint32_t bound = kWrapPageBound);

// The poll with NIP-42 authentication: the first page within `timeout` as before, each later
// page within its own `timeout`.
Result<std::vector<FetchedEvent>> relay_fetch_wrap_pages(std::string_view url, const Json& filter,
                                                         std::chrono::milliseconds timeout, const KeyPair& keys,
                                                         std::optional<int64_t> floor, WrapPaging& paging);

// The warning line (with its line feed) of a paging that left older wraps unread; empty
// otherwise.
std::string wrap_paging_warning(std::string_view url, const WrapPaging& paging, uint64_t limit);

// After one relay's paging: its warning on stderr when older wraps were left unread, and the
// relay's previous poll moved to this one only when the paging read down to the floor (the
// wraps below an early stop are still unread).
void note_wrap_paging(std::map<std::string, int64_t>& polls, const std::string& url, const WrapPaging& paging,
                      uint64_t limit);

// The previous polls of one reader ("requests", "grants", "chat"): relay URL -> Unix seconds
// (meta "wraps_polled_{reader}", a JSON object). Anything unreadable counts as no poll.
std::map<std::string, int64_t> wrap_polls_load(Db& db, std::string_view reader);
// Stored for the given relays only; an error is returned as its text.
Status wrap_polls_save(Db& db, std::string_view reader, const std::map<std::string, int64_t>& polls);
// The same for the relays `urls` only: relays no longer read are dropped.
Status wrap_polls_save(Db& db, std::string_view reader, const std::map<std::string, int64_t>& polls,
                       const std::vector<std::string>& urls);
// The floor of a relay's next paging: its previous poll minus the spread; none without one.
std::optional<int64_t> wrap_floor(const std::map<std::string, int64_t>& polls, const std::string& url);

}  // namespace tw
