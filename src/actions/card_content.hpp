// The content of the published card (one kind 0 event) and its sides.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "actions/cards.hpp"
#include "db/db.hpp"
#include "util/json.hpp"

namespace tw {

inline constexpr const char* kCardContentVersion = "0.2";

// Builds the compact content: about, location, name, tarnwick {did, employer?, v, worker?},
// and with `extras` the stored pack manifest (`pack`) and the enabled thumbnail (`picture`).
// Empty cards are left out. Never fails.
std::string build_card_content(Db& db, std::string_view did, const std::optional<ProfileRow>& worker,
                               const std::optional<CompanyRow>& company, bool extras);

// The `worker` and `employer` members of the content's `tarnwick` object, copied as they are;
// an empty object for anything else. Never fails.
Json parse_card_sides(std::string_view content);

}  // namespace tw
