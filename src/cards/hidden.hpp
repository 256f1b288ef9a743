// The hidden list, one card's details and the counters of the local index.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cards/search.hpp"
#include "db/db.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

struct HiddenProfile {
  std::string pubkey;
  std::string npub;
  std::string headline;
  int64_t until = 0;
  std::string reason;
  std::string created_at;
};

struct CardDetail {
  SearchHit hit;
  std::optional<std::string> raw;  // none when the row is gone
};

struct DirectoryStats {
  uint64_t profiles = 0;
  uint64_t moderation = 0;
  uint64_t qualifications = 0;
  std::optional<std::string> last_sync_at;
};

OJson to_json(const HiddenProfile& h);
OJson to_json(const CardDetail& d);  // raw "" for none
OJson to_json(const DirectoryStats& s);

Result<HiddenProfile> hide_card(Db& db, const std::string& pubkey, int64_t days, const std::string& reason);
Result<bool> unhide_card(Db& db, const std::string& pubkey);
Result<std::vector<HiddenProfile>> list_hidden_cards(Db& db);
Result<uint64_t> clear_hidden_cards(Db& db);
Result<std::optional<CardDetail>> read_card_raw(Db& db, const std::string& pubkey);
DirectoryStats directory_stats(Db& db);

}  // namespace tw
