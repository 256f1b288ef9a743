// Reading the own published card back: the list of own kind 0 events on the readable relays,
// and filling the local cards from the newest published card.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/access.hpp"
#include "db/db.hpp"
#include "relay/fetch.hpp"
#include "relay/poll_fanout.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

struct FetchedOwnEvent {
  std::string relay;
  std::string id;
  uint64_t created_at = 0;
  bool verified = false;
  bool matches_last = false;
  std::string content;
};

struct OwnEventsReport {
  std::string pubkey;
  std::string npub;
  uint64_t relays_ok = 0;
  uint64_t relays_total = 0;
  std::vector<FetchedOwnEvent> events;
  std::string summary;
  std::vector<RelayMiss> unanswered;  // the relays that did not answer, or ended the read before EOSE
};

struct FillReport {
  std::string source;  // "local" | "relay"
  std::string event_id;
  std::string created_at;
  bool worker_filled = false;
  bool company_filled = false;
  bool worker_skipped = false;
  bool company_skipped = false;
  std::string summary;
};

// The newest verified event of `pubkey` (hex, any case) over the relays' results in relay
// order; on equal created_at the one met last wins.
std::optional<Event> newest_own_event(const std::vector<std::vector<FetchedEvent>>& per_relay,
                                      std::string_view pubkey);

// The report of fetch_own_events from the relays' results (relay order); stores verified events.
OwnEventsReport own_events_report(Db& db, std::string pubkey, std::string npub,
                                  const std::vector<AuthorCardsReport>& results);

// Each relay read in the polling stages; with `keys` a relay asking NIP-42 is answered.
Result<OwnEventsReport> fetch_own_events(Db& db, const std::filesystem::path& data_dir, ReadKey keys = nullptr);
// The same in steps: the database is not held while the relays answer.
Result<OwnEventsReport> fetch_own_events(DbAccess& db, const std::filesystem::path& data_dir,
                                         ReadKey keys = nullptr);

// Steps after the card was found: parse, honour the deleted marks, fill, record the base.
Result<FillReport> fill_cards_from_content(Db& db, std::string source, std::string event_id,
                                           std::string created_at, std::string_view content, bool overwrite);
Result<FillReport> fill_cards_from_published(Db& db, const std::filesystem::path& data_dir, bool overwrite,
                                             bool remote, ReadKey keys = nullptr);
// The same in steps: the local copy or the relay list is read, the relays asked without the
// database, and the card found stored and filled in one more step.
Result<FillReport> fill_cards_from_published(DbAccess& db, const std::filesystem::path& data_dir, bool overwrite,
                                             bool remote, ReadKey keys = nullptr);

// Records in declared order; to_value gives the same members sorted.
OJson to_json(const FetchedOwnEvent& e);
OJson to_json(const OwnEventsReport& r);
OJson to_json(const FillReport& r);
Json to_value(const FetchedOwnEvent& e);
Json to_value(const OwnEventsReport& r);
Json to_value(const FillReport& r);

}  // namespace tw
