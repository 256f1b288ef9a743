// twmod's own files in the state directory: the publication state, the exchange state and
// the publication log.
#pragma once
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/event.hpp"
#include "util/result.hpp"

namespace tw::twmod {

inline constexpr const char* kPublishedFile = "attestations-published.json";
inline constexpr const char* kFetchedFile = "attestations-fetched.json";
inline constexpr const char* kLogFile = "attestations-published.jsonl";
inline constexpr const char* kPendingFile = "attestations-pending.json";

struct PublishedEntry {
  std::string id;
  std::string action;
  int64_t until = 0;
  int64_t ts = 0;  // time of publication (the log line's ts)
  bool operator==(const PublishedEntry&) const = default;
};

struct PublishedState {
  std::map<std::string, PublishedEntry> entries;  // by target
};

struct FetchedState {
  std::map<std::string, int64_t> entries;  // event id -> time of republication
};

// A relay that refused an attestation for good, and its answer.
struct Refusal {
  std::string relay;  // user information hidden
  std::string reason;
  bool operator==(const Refusal&) const = default;
};

// An attestation that some publication relay did not serve: the signed event, sent again as it is,
// and those relays as written in lines (user information hidden). While no relay serves it, the
// relays that refused it for good are kept in `refused` (never sent to again by the pass).
struct PendingSend {
  Event event;
  std::vector<std::string> relays;
  std::vector<Refusal> refused;
  bool operator==(const PendingSend&) const = default;
};

struct PendingState {
  std::map<std::string, PendingSend> entries;  // by target
};

// Readers of the whole file text; none when it is not a valid state.
std::optional<PublishedState> parse_published_state(std::string_view text);
std::optional<FetchedState> parse_fetched_state(std::string_view text);
// {"entries": {target: {"event": {...}, "relays": [...], "refused": [{"reason": .., "relay": ..}]}}}
// ("refused" only when there are any). An entry that cannot be used (not an object, an event that
// does not read or verify, "relays" not a list of texts, "refused" not a list of refusals) is
// dropped and named in `dropped` with why; none when the text is not a pending state at all.
std::optional<PendingState> parse_pending_state(std::string_view text,
                                                std::vector<std::string>* dropped = nullptr);

// Pretty form, two-space indent, no final line break.
std::string published_state_text(const PublishedState& s);
std::string fetched_state_text(const FetchedState& s);
// With `published_hash`, the root member "published": the SHA-256 (hex) of the publication
// state text written with it (see write_states).
std::string pending_state_text(const PendingState& s, std::string_view published_hash = {});

// Missing, unreadable or malformed: an empty state. A file that exists but cannot be used is
// first renamed to "<name>.bad-<unix seconds>" so the next write does not destroy it.
PublishedState load_published_state(const std::filesystem::path& path);
FetchedState load_fetched_state(const std::filesystem::path& path);
// The pending state also names on `warn` each entry it drops and the file it kept aside: a file
// with a dropped entry is kept aside whole (a second name for it) and replaced at once by its
// good entries, which are kept.
PendingState load_pending_state(const std::filesystem::path& path,
                                const std::function<void(const std::string&)>& warn = {});

// Replaces the file atomically; "{path}: {error}" on failure.
Status write_state(const std::filesystem::path& path, const std::string& text);

// The publication state and, with `pending_file`, the pending state, written so that a kill
// leaves both or neither: the pending text, naming the hash of the publication state text, goes
// first to "<pending>.next", then the publication state, then ".next" takes the pending name.
inline constexpr const char* kPendingNextSuffix = ".next";
Status write_states(const std::filesystem::path& published_path, const PublishedState& published,
                    const std::filesystem::path& pending_path, const PendingState& pending, bool pending_file);
// After a kill between those writes: a ".next" that names the hash of the publication state as it
// is takes the pending file's name; any other is removed (neither was written) and named on
// `warn` with why.
void finish_state_commit(const std::filesystem::path& published_path, const std::filesystem::path& pending_path,
                         const std::function<void(const std::string&)>& warn = {});

// Removes from `dir` the temp files a kill left beside the state files (".{name}.tmp-{hex}" of
// each state file and of the pending state's ".next"), last modified before `before`.
void remove_state_temps(const std::filesystem::path& dir, const timespec& before);

struct PublicationLogEntry {
  std::string action;
  std::string id;
  std::string message;
  bool ok = false;
  bool read_back = false;
  std::string reason;
  std::vector<std::string> relays;
  // The relays that did not serve the event and get it again (written only when there are any).
  std::vector<std::string> pending;
  // While no relay serves it: those that refused it for good (written only when there are any).
  std::vector<Refusal> refused;
  uint64_t reports = 0;
  std::string target;
  int64_t ts = 0;
  int64_t until = 0;
  double weight = 0;
};

// The compact line without its line feed.
std::string log_line(const PublicationLogEntry& e);

// Appends one whole line (plus line feed) with a single write; a partial write is cut off
// again, and a previous line left without its line feed is closed first. False on failure.
bool append_log_line(const std::filesystem::path& path, std::string_view line);

}  // namespace tw::twmod
