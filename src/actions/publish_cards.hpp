// Publishing the own cards as one kind 0 event, and taking card sides off the network again:
// pause, resume and delete (replacement card plus a NIP-09 deletion).
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/publish.hpp"
#include "actions/settings.hpp"
#include "db/access.hpp"
#include "db/db.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

inline constexpr const char* kClientTag = "tarnwick-node/0.19.2";
// ["client", "tarnwick-node/0.19.2"], ["t", "tarnwick"].
Tags card_event_tags();

// Unlocks the key, merges first when asked, publishes the non-empty cards and, after an
// accepted publish, un-marks the sides the card carries again.
Result<PublishReport> publish_cards(Db& db, const std::filesystem::path& data_dir, std::string_view password,
                                    const PublishOptions& options);
// The same in steps (here and in the withdrawals below): the database is taken to read the cards
// and to record the outcome, never while mining or while the relays answer.
Result<PublishReport> publish_cards(DbAccess& db, const std::filesystem::path& data_dir, std::string_view password,
                                    const PublishOptions& options);

enum class WithdrawMode { Delete, Pause };

struct DeleteReport {
  std::string side;
  bool worker_deleted = false;
  bool company_deleted = false;
  bool index_deleted = false;
  std::optional<std::string> replacement_event_id;
  uint64_t replacement_published = 0;
  std::optional<std::string> replacement_error;
  std::string replacement_answers;  // each relay's answer when none took the replacement
  std::optional<std::string> kind5_event_id;
  uint64_t kind5_published = 0;
  std::optional<std::string> kind5_error;
  std::vector<std::string> kind5_targets;
  std::string summary;
  // A line per relay that did not publish the NIP-09 (refused it or did not answer) or the
  // replacement (also one that answered OK but does not serve it), also when another relay did.
  std::vector<std::string> warnings;
};

struct PauseReport {
  std::string side;
  std::vector<std::string> paused_sides;
  std::optional<std::string> replacement_event_id;
  uint64_t replacement_published = 0;
  std::optional<std::string> replacement_error;
  std::optional<std::string> kind5_event_id;
  uint64_t kind5_published = 0;
  std::optional<std::string> kind5_error;
  std::string summary;
  std::vector<std::string> warnings;
  // Set when no relay serves the replacement: the pause is not recorded, the card stays active.
  std::optional<std::string> error;
};

struct ResumeReport {
  std::string side;
  std::vector<std::string> resumed_sides;
  std::vector<std::string> still_paused;
  std::optional<std::string> event_id;
  uint64_t published = 0;
  std::optional<std::string> error;
  std::string summary;
  std::vector<std::string> warnings;
};

const char* card_side_name(CardSide side);
// The content of a NIP-09 deletion: the trimmed reason or the default text.
std::string deletion_reason(std::string_view reason);
// ["e", id]… then ["k", "0"] and ["a", "0:{pubkey}:"].
Tags deletion_tags(const std::vector<std::string>& ids, std::string_view pubkey);

Result<DeleteReport> delete_cards(Db& db, const std::filesystem::path& data_dir, std::string_view password,
                                  CardSide side, bool kind5, std::string_view reason,
                                  WithdrawMode mode = WithdrawMode::Delete);
Result<PauseReport> pause_cards(Db& db, const std::filesystem::path& data_dir, std::string_view password,
                                CardSide side, bool kind5, std::string_view reason);
Result<ResumeReport> resume_cards(Db& db, const std::filesystem::path& data_dir, std::string_view password,
                                  CardSide side);
Result<DeleteReport> delete_cards(DbAccess& db, const std::filesystem::path& data_dir, std::string_view password,
                                  CardSide side, bool kind5, std::string_view reason,
                                  WithdrawMode mode = WithdrawMode::Delete);
Result<PauseReport> pause_cards(DbAccess& db, const std::filesystem::path& data_dir, std::string_view password,
                                CardSide side, bool kind5, std::string_view reason);
Result<ResumeReport> resume_cards(DbAccess& db, const std::filesystem::path& data_dir, std::string_view password,
                                  CardSide side);

// Records in declared order; to_value gives the same members sorted.
OJson to_json(const DeleteReport& r);
OJson to_json(const PauseReport& r);
OJson to_json(const ResumeReport& r);
Json to_value(const DeleteReport& r);
Json to_value(const PauseReport& r);
Json to_value(const ResumeReport& r);

}  // namespace tw
