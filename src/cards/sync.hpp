// Directory sync: other users' public cards, moderation attestations, qualifications,
// status lists and ratings fetched from every readable relay into the local index.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/access.hpp"
#include "db/db.hpp"
#include "crypto/keys.hpp"
#include "relay/fetch.hpp"
#include "relay/read_session.hpp"
#include "relay/relays.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

inline constexpr std::size_t kDirectoryCardLimit = 500;

struct RelayDirectoryFetch {
  std::string url;
  std::vector<FetchedEvent> cards;
  std::vector<FetchedEvent> attestations;
  std::vector<FetchedEvent> qualifications;
  std::vector<FetchedEvent> status_lists;
  std::vector<FetchedEvent> ratings;
  std::optional<std::string> card_error;
  // Request 1 ended with EOSE: only then does the relay's answer say which cards are gone.
  bool cards_complete = false;
  // Requests that were read but ended before EOSE, or (the lists after the cards) failed: what
  // was asked and why ("карточки: таймаут чтения 3000 мс: релей не прислал EOSE").
  std::vector<std::string> unfinished;
  uint64_t elapsed_ms = 0;
};

struct RelaySyncResult {
  std::string url;
  uint64_t profiles = 0;
  uint64_t pruned = 0;
  uint64_t moderation = 0;
  uint64_t qualifications = 0;
  uint64_t status_lists = 0;
  uint64_t ratings = 0;
  // Set when the relay did not answer: the card request failed, or some request ended before
  // EOSE (a deadline, its CLOSED) or failed: which, and why. What was read is stored all the same.
  std::optional<std::string> error;
  uint64_t latency_ms = 0;
};

struct SyncReport {
  std::vector<RelaySyncResult> relays;
  uint64_t profiles_total = 0;
  uint64_t profiles_updated = 0;
  uint64_t profiles_pruned = 0;
  uint64_t moderation_updated = 0;
  uint64_t qualifications_updated = 0;
  uint64_t status_lists_updated = 0;
  uint64_t ratings_updated = 0;
  std::string summary;
};

OJson to_json(const RelaySyncResult& r);
OJson to_json(const SyncReport& r);

inline constexpr std::chrono::milliseconds kDirectoryRequestTimeout{12000};

// The five requests of one relay on one connection, side by side, within the polling stages'
// whole time: one still answering when a stage's time-out passes is waited on, one that ended
// without EOSE is asked again while time is left; what every attempt read is kept. With `keys` a
// relay that refuses a request for want of NIP-42 is answered (a challenge alone is not). Never
// fails, failures are inside the record.
class VerifyPool;
RelayDirectoryFetch fetch_directory_events(const std::string& url, VerifyPool* pool,
                                           const std::vector<PollStage>& stages, ReadKey keys);
// One stage of `request_timeout`, without a key; the events checked on `pool` (none: on the
// calling thread as they arrive).
RelayDirectoryFetch fetch_directory_events(const std::string& url);
RelayDirectoryFetch fetch_directory_events(const std::string& url, VerifyPool* pool,
                                           std::chrono::milliseconds request_timeout = kDirectoryRequestTimeout);

using DirectoryFetcher = std::function<RelayDirectoryFetch(const std::string& url)>;

// In the stages configured (relay_poll_stages); with `keys`, answering relays that ask NIP-42.
Result<SyncReport> sync_directory(Db& db, const std::filesystem::path& data_dir, ReadKey keys = nullptr);
// The same with the relay side supplied by the caller (one call per relay, on its own thread).
Result<SyncReport> sync_directory_with(Db& db, const std::filesystem::path& data_dir, const DirectoryFetcher& fetch);
// The same in steps: the relay list read, the relays asked without the database, each relay's
// events stored in a step of their own.
Result<SyncReport> sync_directory(DbAccess& db, const std::filesystem::path& data_dir, ReadKey keys = nullptr);
Result<SyncReport> sync_directory_with(DbAccess& db, const std::filesystem::path& data_dir,
                                       const DirectoryFetcher& fetch);

// Inline data: pictures of older index rows moved into the picture cache.
void migrate_data_pictures(Db& db, const std::filesystem::path& data_dir);

Status write_meta_value(Db& db, const std::string& key, const std::string& value);

}  // namespace tw
