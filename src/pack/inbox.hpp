// The inbox rows of incoming exchange items: one unread row per access request received and per
// grant received, keyed by the item's id ("request:<id>", "grant:<id>"), so that a re-delivered
// item never adds a second row. The web UI marks a row read when its screen shows the item.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "util/result.hpp"

namespace tw {

inline constexpr const char* kInboxKindRequest = "access_request";
inline constexpr const char* kInboxKindGrant = "grant";

std::string inbox_request_id(std::string_view request_id);
std::string inbox_grant_id(std::string_view grant_id);

// "Разделы: a, b", or "Разделы: <when_empty>" for an empty scope list.
std::string scope_summary(const std::vector<std::string>& scope, std::string_view when_empty);

// Inserts the row unread, received now, demo 0; a row of that id already there is left alone.
Status add_inbox_row(Db& db, std::string_view id, std::string_view from, std::string_view kind,
                     std::string_view preview);

}  // namespace tw
