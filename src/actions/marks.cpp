/*
 * Keeps each withdrawal mark as a pair of meta rows: the marked sides as comma-joined text, and
 * beside them the pause time or a JSON array of event ids. The two writers treat a pair as one
 * unit, so no sides means neither row stays. Readers take a missing row as nothing marked, and
 * clear_republished_deleted_marks goes through the same reader and writer.
 */
#include "actions/marks.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "db/meta.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw {
namespace {

Status meta_delete(Db& db, const char* key) { return db_exec(db, "DELETE FROM meta WHERE key = ?1", key); }

std::vector<std::string> read_list(Db& db, const char* key) {
  auto v = meta_get(db, key);
  if (!v) return {};
  return split_list(*v, ',');
}

}  // namespace

std::vector<std::string> read_paused_sides(Db& db) { return read_list(db, "cards_paused_sides"); }

std::optional<std::string> read_paused_at(Db& db) {
  auto v = meta_get(db, "cards_paused_at");
  if (!v || trim_ws(*v).empty()) return std::nullopt;
  return v;
}

Status store_paused_sides(Db& db, const std::vector<std::string>& sides) {
  if (sides.empty()) {
    TW_CHECK(meta_delete(db, "cards_paused_sides"));
    return meta_delete(db, "cards_paused_at");
  }
  // The time is renewed on each store, even when the sides are the same as before.
  TW_CHECK(meta_set(db, "cards_paused_sides", fmt::format("{}", fmt::join(sides, ","))));
  return meta_set(db, "cards_paused_at", rfc3339_now());
}

DeletedMarks read_deleted_sides(Db& db) {
  DeletedMarks m;
  m.sides = read_list(db, "cards_deleted_sides");
  // The ids count only when the whole array is text: ["a", 5] gives no ids at all, while the sides
  // read above stay.
  if (auto v = meta_get(db, "cards_deleted_events")) {
    auto arr = parse_json(*v);
    if (arr && arr->is_array()) {
      std::vector<std::string> ids;
      bool all_text = true;
      for (const auto& e : *arr) {
        if (!e.is_string()) {
          all_text = false;
          break;
        }
        ids.push_back(e.get<std::string>());
      }
      if (all_text) m.events = std::move(ids);
    }
  }
  return m;
}

Status record_deleted_marks(Db& db, const std::vector<std::string>& sides, const std::vector<std::string>& events) {
  if (sides.empty()) {
    TW_CHECK(meta_delete(db, "cards_deleted_sides"));
    return meta_delete(db, "cards_deleted_events");
  }
  TW_CHECK(meta_set(db, "cards_deleted_sides", fmt::format("{}", fmt::join(sides, ","))));
  Json arr = Json::array();
  for (const auto& id : events) arr.push_back(id);
  return meta_set(db, "cards_deleted_events", dump_compact(arr));
}

Status clear_republished_deleted_marks(Db& db, const Json& published_sides) {
  DeletedMarks m = read_deleted_sides(db);
  if (m.sides.empty()) return ok_status();
  // Only the key's presence counts. With worker and employer marked and a card carrying just
  // "worker", employer stays marked and the ids are kept for it.
  if (published_sides.is_object()) {
    std::erase_if(m.sides, [&](const std::string& s) { return published_sides.contains(s); });
    if (m.sides.empty()) m.events.clear();
  }
  return record_deleted_marks(db, m.sides, m.events);
}

PausedView read_paused_view(Db& db) { return PausedView{read_paused_sides(db), read_paused_at(db)}; }

OJson paused_view_to_json(const PausedView& v) {
  OJson o = OJson::object();
  o["sides"] = v.sides;
  o["pausedAt"] = v.paused_at ? OJson(*v.paused_at) : OJson(nullptr);
  return o;
}

}  // namespace tw
