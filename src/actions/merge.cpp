/*
 * Merges the local card rows with a published card field by field, taking the last published card
 * text as the common base. merge_cards_against runs it all in one immediate transaction: the base,
 * the local rows and the deleted marks are read, merge_side settles the worker and then the
 * employer, and the outcome is saved unless it is a dry run. json_exact_equal decides what counts
 * as a change, and value_is_blank what may be filled in. Both sides append to the same report
 * lists, from which the summary is built at the end.
 */
#include "actions/merge.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "actions/card_content.hpp"
#include "actions/cards.hpp"
#include "actions/marks.hpp"
#include "db/meta.hpp"
#include "db/transaction.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw {
namespace {

OJson text_or_null(const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(nullptr); }

// Byte length of the first `n` code points of valid UTF-8 text, or none when it is shorter.
std::optional<std::size_t> prefix_bytes(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the index returned
    // is where a character starts and a cut there never splits one. For "яab" and n = 1 the two
    // bytes of "я" count once and the result is 2. Text of exactly n characters gives none.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count == n) return i;
    ++count;
  }
  return std::nullopt;
}

}  // namespace

OJson merge_conflict_to_json(const MergeConflict& c) {
  OJson o = OJson::object();
  o["card"] = c.card;
  o["field"] = c.field;
  o["local"] = c.local;
  o["remote"] = c.remote;
  o["kept"] = c.kept;
  return o;
}

OJson merge_report_to_json(const MergeReport& r) {
  OJson o = OJson::object();
  o["applied"] = r.applied;
  o["baseKnown"] = r.base_known;
  o["remoteEventId"] = text_or_null(r.remote_event_id);
  o["remoteCreatedAt"] = text_or_null(r.remote_created_at);
  o["takenFromRemote"] = r.taken_from_remote;
  OJson cs = OJson::array();
  for (const auto& c : r.conflicts) cs.push_back(merge_conflict_to_json(c));
  o["conflicts"] = std::move(cs);
  o["summary"] = r.summary;
  return o;
}

Json to_value(const MergeReport& r) { return to_generic(merge_report_to_json(r)); }

MergeReport merge_skipped_report(std::string_view error) {
  // The flags stay false and the event fields empty, so the summary alone carries the reason.
  MergeReport r;
  r.summary = fmt::format("слияние пропущено: {}", error);
  return r;
}

// This order is also the order of the taken fields and conflicts in the report. A key left out of
// the list gets no three-way comparison: merge_side keeps the local value and adds the remote one
// only where the local card lacks the key.
const std::vector<std::string>& worker_merge_fields() {
  static const std::vector<std::string> f = {"headline", "about",      "roles",      "skills",     "location",
                                             "remote",   "salary",     "experienceYears", "education",
                                             "employment", "schedule", "relocation", "languages",  "extras"};
  return f;
}

const std::vector<std::string>& employer_merge_fields() {
  static const std::vector<std::string> f = {"name",   "legalName", "industry",   "about",      "website",
                                             "domain", "inn",       "size",       "cities",     "format",
                                             "directions", "benefits", "salaryRange", "remote"};
  return f;
}

bool value_is_blank(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::string: return trim_ws(v.get_ref<const std::string&>()).empty();
    case Json::value_t::array: return v.empty();
    // Members are checked recursively, so {} and {"a": null, "b": " "} are blank while {"a": 0} is
    // not. An array is blank only without elements: [""] counts as filled.
    case Json::value_t::object:
      for (const auto& m : v)
        if (!value_is_blank(m)) return false;
      return true;
    default: return false;
  }
}

std::string conflict_text(const Json& v) {
  std::string s;
  if (v.is_string()) {
    s = v.get<std::string>();
  } else if (v.is_array()) {
    // Elements that are not text are left out of the line.
    std::vector<std::string> items;
    for (const auto& e : v)
      if (e.is_string()) items.push_back(e.get<std::string>());
    s = join_card_list(items);
  } else {
    s = dump_compact(v);
  }
  if (auto cut = prefix_bytes(s, 80)) {
    s.resize(*cut);
    s += "\u2026";
  }
  return s;
}

bool json_exact_equal(const Json& a, const Json& b) {
  const bool a_int = a.is_number_integer(), b_int = b.is_number_integer();
  // Integers are settled before the type check because the library holds signed and unsigned ones
  // as different types, and its own == would also take 1 and 1.0 as equal.
  if (a_int || b_int) {
    if (!(a_int && b_int)) return false;
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<uint64_t>() == b.get<uint64_t>();
    if (!a.is_number_unsigned() && !b.is_number_unsigned()) return a.get<int64_t>() == b.get<int64_t>();
    // One signed, one unsigned: equal only for the same non-negative value.
    const Json& s = a.is_number_unsigned() ? b : a;
    const Json& u = a.is_number_unsigned() ? a : b;
    // The sign is tested before the cast, otherwise -1 would become 18446744073709551615 and match
    // that unsigned value.
    return s.get<int64_t>() >= 0 && static_cast<uint64_t>(s.get<int64_t>()) == u.get<uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!json_exact_equal(a[i], b[i])) return false;
      return true;
    }
    // Members are looked up by key, so their order does not matter; with equal sizes, finding each
    // key of a in b is enough.
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto jt = b.find(it.key());
        if (jt == b.end() || !json_exact_equal(it.value(), *jt)) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

std::optional<Json> merge_side(const std::string& side, const std::vector<std::string>& fields,
                               const std::optional<Json>& base, const std::optional<Json>& local,
                               const std::optional<Json>& remote, bool prefer_remote,
                               std::vector<std::string>& taken, std::vector<MergeConflict>& conflicts) {
  // A side missing on one end is not compared with the base. Missing locally, it is taken whole
  // and noted as "worker.*"; missing in the published card, the local side stays, even with
  // prefer_remote.
  if (!local && !remote) return std::nullopt;
  if (!local) {
    taken.push_back(fmt::format("{}.*", side));
    return *remote;
  }
  if (!remote) return *local;

  // Starting from the local object keeps its keys that are not in the field list.
  Json result = local->is_object() ? *local : Json::object();
  // An absent member reads as null, so absent and explicit null compare equal.
  auto member = [](const Json& obj, const std::string& f) -> Json {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(f);
    return it == obj.end() ? Json(nullptr) : *it;
  };
  for (const auto& f : fields) {
    Json l = member(*local, f);
    Json r = member(*remote, f);
    // Unlike the local and remote values, a field absent from the base stays unset rather than
    // null, which sends it to the fill-only rule below instead of the three-way one.
    std::optional<Json> b;
    if (base && base->is_object()) {
      auto it = base->find(f);
      if (it != base->end()) b = *it;
    }
    Json v;
    if (json_exact_equal(l, r)) {
      v = l;
    } else if (b) {
      // Whichever end still equals the base did not change, so the other wins: base "A", local
      // "A", remote "B" gives "B", and base "A", local "C", remote "A" gives "C". A field emptied
      // in the published card is taken over the same way.
      if (json_exact_equal(*b, l)) {
        v = r;
        taken.push_back(fmt::format("{}.{}", side, f));
      } else if (json_exact_equal(*b, r)) {
        v = l;
      } else {
        // Both ends moved away from the base, each differently. The conflict is recorded whichever
        // value is kept, and with prefer_remote the field also appears among the taken ones.
        MergeConflict c{side, f, conflict_text(l), conflict_text(r), prefer_remote ? "remote" : "local"};
        conflicts.push_back(std::move(c));
        if (prefer_remote) {
          v = r;
          taken.push_back(fmt::format("{}.{}", side, f));
        } else {
          v = l;
        }
      }
    } else if (value_is_blank(l) && !value_is_blank(r)) {
      v = r;
      taken.push_back(fmt::format("{}.{}", side, f));
    } else {
      v = l;
    }
    result[f] = std::move(v);
  }
  // Listed fields were all written above, if only as null, so this loop adds just unlisted keys
  // that the local card lacks.
  if (remote->is_object()) {
    for (auto it = remote->begin(); it != remote->end(); ++it) {
      if (result.contains(it.key()) || value_is_blank(it.value())) continue;
      result[it.key()] = it.value();
      taken.push_back(fmt::format("{}.{}", side, it.key()));
    }
  }
  return result;
}

std::string event_time_text(uint64_t created_at) {
  // Years beyond 9999 do not fit the text form.
  constexpr uint64_t kLast = 253402300799ULL;
  // The check also keeps the cast below within int64_t.
  if (created_at > kLast) return rfc3339(unix_now());
  return rfc3339(static_cast<int64_t>(created_at));
}

namespace {

// Expects the caller to hold the write lock, since rows read here are written back further down.
Result<MergeReport> merge_cards_locked(Db& db, const std::optional<OwnCard>& remote, bool dry_run,
                                        bool prefer_remote) {
  std::optional<Json> base;
  // Base text that does not parse counts as no base, the same as a missing key.
  if (auto text = meta_get(db, "last_published_cards")) {
    if (auto v = parse_json(*text)) base = std::move(*v);
  }

  TW_TRY(auto worker_row, read_profile_row(db));
  TW_TRY(auto company_row, read_company_row(db));
  std::optional<Json> local_worker, local_employer;
  if (profile_present(worker_row)) local_worker = card_fields_to_json(*worker_row);
  if (company_present(company_row)) local_employer = company_fields_to_json(*company_row);

  MergeReport report;
  report.base_known = base.has_value();
  if (!remote) {
    report.summary = "опубликованная карточка не найдена в релеях — сливать не с чем";
    return report;
  }
  // Filled in before the base is checked, so a publish can still date itself after this card when
  // the merge is skipped.
  report.remote_event_id = remote->event_id;
  report.remote_created_at = remote->created_at;
  report.remote_version = remote->version;

  Json remote_sides = remote->sides;
  bool marked_removed = false;
  DeletedMarks marks = read_deleted_sides(db);
  if (remote_sides.is_object() &&
      std::find(marks.events.begin(), marks.events.end(), remote->event_id) != marks.events.end()) {
    // The marks apply only to an event they name; a card with another id keeps its sides. The
    // erase stands left of ||, so it runs for each side even once the flag is set.
    for (const auto& s : marks.sides) marked_removed = remote_sides.erase(s) > 0 || marked_removed;
  }

  if (!base) {
    report.base_known = false;
    report.summary = "база неизвестна — слияние пропущено; сначала «Заполнить из опубликованного»";
    return report;
  }

  auto side_of = [](const Json& obj, const char* name) -> std::optional<Json> {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(name);
    if (it == obj.end()) return std::nullopt;
    return *it;
  };
  auto merged_worker = merge_side("worker", worker_merge_fields(), side_of(*base, "worker"), local_worker,
                                  side_of(remote_sides, "worker"), prefer_remote, report.taken_from_remote,
                                  report.conflicts);
  auto merged_employer = merge_side("employer", employer_merge_fields(), side_of(*base, "employer"),
                                    local_employer, side_of(remote_sides, "employer"), prefer_remote,
                                    report.taken_from_remote, report.conflicts);

  if (!dry_run) {
    // A side that is present but not an object, such as null, can come through the merge unchanged
    // and is not saved.
    if (merged_worker && merged_worker->is_object()) {
      TW_CHECK(save_profile_row(db, card_fields_from_json(*merged_worker)));
    }
    if (merged_employer && merged_employer->is_object()) {
      CompanyRow c = company_fields_from_json(*merged_employer);
      // The number may have come from the published card; one that fails the check is emptied and
      // the other company fields are still saved.
      if (!trim_ws(c.inn).empty() && !check_inn(c.inn)) c.inn.clear();
      TW_CHECK(save_company_row(db, c));
    }
    // Set after any real run, even when nothing differed.
    report.applied = true;
  }

  std::vector<std::string> pieces;
  if (!report.taken_from_remote.empty())
    pieces.push_back(fmt::format("взято из опубликованного: {}", fmt::join(report.taken_from_remote, ", ")));
  if (!report.conflicts.empty()) pieces.push_back(fmt::format("конфликтов: {}", report.conflicts.size()));
  if (marked_removed) pieces.push_back("опубликованное событие помечено удалённым — секции не возвращаются");
  if (pieces.empty()) pieces.push_back("расхождений нет");
  report.summary = fmt::format("{}: {}", dry_run ? "проверка слияния" : "слияние применено", fmt::join(pieces, "; "));
  return report;
}

}  // namespace

Result<MergeReport> merge_cards_against(Db& db, const std::optional<OwnCard>& remote, bool dry_run,
                                        bool prefer_remote) {
  // The local cards are read and written back under the write lock, so an edit made meanwhile by
  // another program is never overwritten with the older text.
  return immediate_transaction(db, [&] { return merge_cards_locked(db, remote, dry_run, prefer_remote); });
}

}  // namespace tw
