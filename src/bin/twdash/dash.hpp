// twdash: the public moderation dashboard of a relay, from the anti-spam plugin's state
// directory, as "dashboard.json" and the static page "index.html".
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tw::twdash {

struct DashOptions {
  std::string state_dir = ".";
  std::string relay = "tarnwick relay";
  std::optional<std::string> out;
  int64_t window_hours = 24;
  uint64_t limit = 20;
  bool json = false;
};

struct ParsedArgs {
  enum class Kind { run, help, usage_error } kind = Kind::run;
  DashOptions options;
  std::string error;
};

// Arguments without the program name.
ParsedArgs parse_args(const std::vector<std::string>& args);
const std::string& usage_text();

struct TopReason {
  uint64_t count = 0;
  std::string reason;
};
struct RecentDecision {
  std::string action;
  std::string at;
  std::string pubkey;
  std::string reason;
  int64_t ts = 0;
};
struct BlockedKey {
  std::string pubkey;
  std::string since;
};
struct Refusal {
  std::string reason;
  std::string relay;
};
struct PublishedAttestation {
  Json action;  // copied from the log line; null when absent
  std::string at;
  std::string id;
  Json ok;  // true when any line of this attestation says so
  Json readBack;
  std::vector<std::string> pending;  // relays its newest line left pending
  std::vector<Refusal> refused;      // relays that refused it for good, while none serves it
  std::string target;
  Json ts;
  std::string until;
};
struct RecentPayment {
  std::string hash;
  std::optional<std::string> payer;
  uint64_t sats = 0;
  uint64_t slots = 0;
  uint64_t used = 0;
};

struct Dashboard {
  std::vector<PublishedAttestation> attestations;
  std::vector<BlockedKey> blockedKeys;
  std::string generatedAt;
  int64_t generatedTs = 0;
  struct {
    uint64_t blocked = 0, muted = 0, throttled = 0;
  } moderation;
  std::string paramsVersion = "params.v1";
  struct {
    uint64_t issued = 0;
    std::vector<RecentPayment> recent;
    uint64_t sats = 0, slotsRemaining = 0, slotsSold = 0, slotsUsed = 0;
  } payments;
  struct {
    uint64_t activeBlocks = 0, activeMutes = 0, targets = 0;
  } peerActions;
  std::vector<RecentDecision> recentDecisions;
  std::string relay;
  std::vector<TopReason> topReasons;
  struct {
    uint64_t accept = 0, moderate = 0, reject = 0;
  } totals;
  struct {
    uint64_t accept = 0, reject = 0;
    std::string since;
  } window;
  int64_t windowHours = 0;
};

Json to_value(const Dashboard& d);

// --- readers of the state directory's files ---

// Calls `fn` with every line of a JSON-lines file that is neither empty nor blank (line feed
// split, one carriage return dropped); `fn` says whether the line parsed. Returns false when
// the file is not valid UTF-8 (what `fn` saw must then be discarded). A missing or unreadable
// file has no lines.
bool scan_jsonl(const std::string& path, const std::function<bool(std::string_view)>& fn);
// Every line that parses, as its JSON value, in file order.
std::vector<Json> read_jsonl(const std::string& path);
// One JSON value (lenient about repeated members, finite numbers only).
std::optional<Json> parse_value(std::string_view text);

// The members of a journal line that the dashboard reads.
struct JournalLine {
  int64_t ts = 0;
  std::string action;
  std::string reason;
  std::string pubkey;
};
// Parses one line without building the whole value; none when it is not JSON.
std::optional<JournalLine> parse_journal_line(std::string_view line);

// --- pieces of the aggregation ---
std::string categorize_reason(std::string_view reason);
// First n bytes and "…" when longer; the cut moves back to a UTF-8 character boundary.
std::string shorten(std::string_view text, std::size_t n);
// "%Y-%m-%d %H:%M UTC" for years 0000–9999, else the plain number.
std::string format_ts(int64_t t);
// now − max(window_hours, 1) × 3600, saturating.
int64_t window_start(int64_t now, int64_t window_hours);

Dashboard build_dashboard(const DashOptions& o, int64_t now);

// The JSON text of dashboard.json: two-space indent, members in byte order, one final line feed.
std::string dashboard_json_text(const Json& v);
// Shortest decimal that reads back to the same double ("1.5", "100.0", "1e21", "1e-7").
std::string format_double(double d);

// The page "index.html". Every inserted text is HTML-escaped.
std::string render_page(const Dashboard& d);
std::string html_escape(std::string_view s);

// The whole program with the clock given; returns the exit code.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int64_t now);

}  // namespace tw::twdash
