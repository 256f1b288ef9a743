// Withdrawal marks: the paused card sides and the deleted marks (sides and the card events
// that carried them), kept in meta.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

struct DeletedMarks {
  std::vector<std::string> sides;   // "worker", "employer"
  std::vector<std::string> events;  // card event ids
};

struct PausedView {
  std::vector<std::string> sides;
  std::optional<std::string> paused_at;
};

std::vector<std::string> read_paused_sides(Db& db);
// `cards_paused_at` when present and not blank.
std::optional<std::string> read_paused_at(Db& db);
// Non-empty: stores the list and a fresh time; empty: deletes both keys.
Status store_paused_sides(Db& db, const std::vector<std::string>& sides);

DeletedMarks read_deleted_sides(Db& db);
// With sides: stores both keys; without: deletes both keys.
Status record_deleted_marks(Db& db, const std::vector<std::string>& sides, const std::vector<std::string>& events);
// Un-marks the sides the published card carries; the last side takes the event ids with it.
Status clear_republished_deleted_marks(Db& db, const Json& published_sides);

PausedView read_paused_view(Db& db);
OJson paused_view_to_json(const PausedView& v);

}  // namespace tw
