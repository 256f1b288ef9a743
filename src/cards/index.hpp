// Directory index rows: other users' cards, tombstones, moderation attestations and
// revocation status lists, read from relay events and written to their tables.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "crypto/event.hpp"
#include "db/db.hpp"
#include "util/result.hpp"

namespace tw {

inline constexpr uint64_t kKindModeration = 30078;
inline constexpr uint64_t kKindStatusList = 30082;
inline constexpr std::size_t kCardPictureTextMax = 65536;

struct DirectoryCard {
  std::string pubkey;
  std::string npub;
  std::optional<std::string> did;
  std::string headline;
  std::string about;
  std::string roles;
  std::string skills;
  std::string location;
  int64_t remote = 0;
  std::string salary;
  std::string event_id;
  int64_t created_at = 0;
  std::string relay;
  std::string raw;
  int64_t verified = 1;
  std::string updated_at;
  std::string picture;
  std::string side;
  std::string company;
  int64_t first_seen_at = 0;
  std::string search_about;  // card_search_about: the about text of the full-text row
};

struct ModerationRow {
  std::string target;
  std::string operator_key;
  std::string action;
  std::string reason;
  int64_t until = 0;
  std::string relay;
  std::string event_id;
  std::string updated_at;
};

struct StatusListRow {
  std::string issuer;
  std::string revoked;
  std::string bits;
  int64_t length = 131072;
  std::string event_id;
  int64_t created_at = 0;
  std::string updated_at;
};

bool card_is_tombstone(std::string_view content);
DirectoryCard directory_card_from_event(const Event& ev, const std::string& relay,
                                        const std::filesystem::path& data_dir);
Status store_directory_card(Db& db, const DirectoryCard& card);
Status record_card_tombstone(Db& db, const Event& ev, const std::string& relay);

// Removes a card and its full-text row; with a relay, only when the card came from it.
// True when a card was removed.
Result<bool> delete_directory_card(Db& db, const std::string& pubkey, const std::string* relay);

std::optional<ModerationRow> moderation_row_from_event(const Event& ev, const std::string& relay);
Status store_moderation_row(Db& db, const ModerationRow& row);

Result<StatusListRow> status_list_from_event(const Event& ev);
Result<bool> store_status_list(Db& db, const StatusListRow& list);

Result<uint64_t> prune_relay_cards(Db& db, const std::string& relay, const std::set<std::string>& authors);

// "SELECT COUNT(*) FROM profiles"; 0 when the query fails.
uint64_t count_profiles(Db& db);

}  // namespace tw
