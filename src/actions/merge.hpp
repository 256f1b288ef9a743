// Three-way merge of the local cards with the newest published own card.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/dating.hpp"
#include "crypto/keys.hpp"
#include "db/access.hpp"
#include "db/db.hpp"
#include "relay/fetch.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

// The newest published own card.
struct OwnCard {
  std::string event_id;
  std::string created_at;  // RFC 3339 UTC, no fraction
  Json sides;              // parse_card_sides of the content
  // The same card as a version of the address, with the relays that served it: the publish after
  // the merge is dated after it, or names it when it is dated too far ahead.
  KnownVersion version;
};

struct MergeConflict {
  std::string card;  // "worker" | "employer"
  std::string field;
  std::string local;
  std::string remote;
  std::string kept;  // "local" | "remote"
};

struct MergeReport {
  bool applied = false;
  bool base_known = false;
  std::optional<std::string> remote_event_id;
  std::optional<std::string> remote_created_at;
  std::vector<std::string> taken_from_remote;
  std::vector<MergeConflict> conflicts;
  std::string summary;
  std::optional<KnownVersion> remote_version;  // the card read, for the publish's dating
};

OJson merge_conflict_to_json(const MergeConflict& c);
OJson merge_report_to_json(const MergeReport& r);
Json to_value(const MergeReport& r);

// The report a publish carries when its merge failed.
MergeReport merge_skipped_report(std::string_view error);

// Field lists in merge order.
const std::vector<std::string>& worker_merge_fields();
const std::vector<std::string>& employer_merge_fields();

// null, blank text, empty array and objects of blank members are blank; false and 0 are not.
bool value_is_blank(const Json& v);
// Text of a value for a conflict line, cut to 80 characters plus "…".
std::string conflict_text(const Json& v);
// Exact equality: same kinds, integers never equal floats, arrays in order.
bool json_exact_equal(const Json& a, const Json& b);

// Merges one side; appends to the report's lists.
std::optional<Json> merge_side(const std::string& side, const std::vector<std::string>& fields,
                               const std::optional<Json>& base, const std::optional<Json>& local,
                               const std::optional<Json>& remote, bool prefer_remote,
                               std::vector<std::string>& taken_from_remote, std::vector<MergeConflict>& conflicts);

// A card event's created_at as RFC 3339 text without fraction; out of range gives now.
std::string event_time_text(uint64_t created_at);

// The merge once the published card is known (none: nothing published or reachable).
Result<MergeReport> merge_cards_against(Db& db, const std::optional<OwnCard>& remote, bool dry_run,
                                        bool prefer_remote);

// Reads the key from "keystore.json", fetches the published card and merges; with `keys` a
// relay asking NIP-42 is answered.
Result<MergeReport> merge_cards(Db& db, const std::filesystem::path& data_dir, bool dry_run, bool prefer_remote,
                                ReadKey keys = nullptr);
// The same in steps: the database is not held while the relays answer.
Result<MergeReport> merge_cards(DbAccess& db, const std::filesystem::path& data_dir, bool dry_run,
                                bool prefer_remote, ReadKey keys = nullptr);

// How the relays answered a read of the own card: each note "relay: why", password hidden.
struct OwnCardReads {
  std::size_t asked = 0;
  std::vector<std::string> unanswered;  // failed, or ended before EOSE
};

// The newest verified own kind 0 card on the readable relays (read in the polling stages, with
// `keys` answering NIP-42); none when there is none.
Result<std::optional<OwnCard>> fetch_own_card(Db& db, std::string_view pubkey);
Result<std::optional<OwnCard>> fetch_own_card(DbAccess& db, std::string_view pubkey, OwnCardReads* notes = nullptr,
                                              ReadKey keys = nullptr);

}  // namespace tw
