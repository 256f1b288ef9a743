// The node's relay list (table relays): choosing relays by permission and lane, status marks,
// lane replacement in one transaction, and the two polling time-outs.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "util/result.hpp"

namespace tw {

// A relay's lane: "public" (cards, ratings, qualifications) or "private" (gift wraps).
enum class RelayLane { Public, Private };
const char* relay_lane_name(RelayLane lane);

// One relay as chosen for an operation.
struct RelayRow {
  std::string url;
  bool can_write = false;
  bool can_read = false;
};

// One stage of polling a relay: a time-out and an event limit.
struct PollStage {
  std::chrono::milliseconds timeout{0};
  uint32_t limit = 0;
};

inline constexpr uint64_t kRelayTimeoutMin = 500;
inline constexpr uint64_t kRelayTimeoutMax = 30000;
inline constexpr uint64_t kRelayTimeoutFastDefault = 4000;
inline constexpr uint64_t kRelayTimeoutSlowDefault = 3000;

// field "write" or "read" (else "field: write|read"); lane "public" or "private" restricts,
// anything else (or none) does not. Relay order is "ORDER BY id".
Result<std::vector<RelayRow>> select_relays(Db& db, std::string_view field,
                                            std::optional<std::string_view> lane = std::nullopt);
Result<std::vector<std::string>> readable_relays(Db& db);
void relay_mark_offline(Db& db, std::string_view url);
Status relay_mark_online(Db& db, std::string_view url, uint64_t latency_ms);

// A stored time-out (meta key), parsed leniently and clamped to 500..30000.
uint64_t relay_timeout_ms(Db& db, std::string_view key, uint64_t fallback);
// (fast, slow) from relay_timeout_fast_ms and relay_timeout_slow_ms.
std::pair<uint64_t, uint64_t> relay_timeouts(Db& db);
// (fast, 200), (slow, 50), (slow, 20).
std::vector<PollStage> relay_poll_stages(Db& db);
// Clamps both, stores fast then slow, gives what was stored.
Result<std::pair<uint64_t, uint64_t>> relay_timeouts_set(Db& db, uint64_t fast, uint64_t slow);

// A relay address the connector cannot open, or would read otherwise than it reads (see
// read_relay_address): refused with the reason. Messages name the address, its password hidden.
// An address without a host ("ws://:7000/", "ws://user@:7000/") is refused with the connector's
// «в URL релея нет хоста», except the scheme alone: "wss://" or "ws://" is let in as a row to be
// filled in later, which the check reads "unknown" and the connector refuses.
Status relay_url_check(std::string_view url);

// A relay address given by the user: itself, or the stored row it stands for when it shows its
// password hidden ("ws://user:***@host"). With a lane ("public", "private") the rows of that
// lane are searched first and the others only when none of them is shown so; without one, all
// rows. Refused when no row is shown so, and when two rows of the list searched are.
Result<std::string> relay_url_given_back(Db& db, std::string_view url,
                                         std::optional<std::string_view> lane = std::nullopt);

// Replaces the relays of one lane in one transaction; urls are stored as given, a hidden form
// as the row it stands for (relay_url_given_back, this lane first); each must pass
// relay_url_check after trimming; a url that stands in the other lane is refused (an address is
// in one lane only); a url given twice is stored once. The first refusal fails the call and
// changes nothing.
Status relays_replace(Db& db, const std::vector<std::string>& urls, std::string_view lane);

// Relays one after another instead of in parallel (only where a caller says so):
// RADORUDA_DOVORUROVU_DUZUR_IREVO set to any text.
bool relays_one_by_one();

}  // namespace tw
