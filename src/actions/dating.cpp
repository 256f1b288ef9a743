/*
 * Derives the created_at of a new version or of a deletion from what the node already knows about
 * an event address. date_new_version and date_deletion put a ceiling on a fresh Newest and pass it
 * to collect_versions, which feeds it the caller's versions, then the events table, then the
 * directory table for that kind. Newest::keep is the one place where candidates are compared: new
 * dates follow from `within`, while `beyond` is only reported through the warnings.
 * next_created_at and deletion_created_at take the same paths without extra versions and keep just
 * the time.
 */
#include "actions/dating.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

#include "util/json.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw {
namespace {

// Serves both as the mark of an unreadable time, which keep drops, and as the default ceiling,
// which no time can exceed.
constexpr uint64_t kNoTime = std::numeric_limits<uint64_t>::max();

// The newest known version dated up to `ceiling` and the newest dated beyond it.
struct Newest {
  uint64_t ceiling = kNoTime;
  // Copied into every KnownVersion that keep builds, so collect_versions sets it before the first
  // candidate.
  uint64_t kind = 0;
  std::optional<KnownVersion> within;
  std::optional<KnownVersion> beyond;

  // Keeps the later of the two; at the same time a deletion (empty id) wins, so no version of that
  // second stands in for a new one. The same version read again adds its relay.
  void keep(uint64_t at, std::string id, std::string_view relay = {}) {
    if (at == kNoTime) return;
    auto& best = at > ceiling ? beyond : within;
    // The same id at the same second is one version read again, so only its relay is new. Two
    // deletions of one second also meet here, since both have an empty id.
    if (best && at == best->created_at && id == best->id) {
      add_relay(*best, relay);
      return;
    }
    // With a version "ab" at 100 held, a deletion at 100 replaces it; with the deletion held, "ab"
    // at 100 changes nothing. Between two different non-empty ids of one second the first one met
    // stays. A replaced entry takes its relay list with it.
    if (!best || at > best->created_at || (at == best->created_at && id.empty() && !best->id.empty())) {
      best = KnownVersion{at, std::move(id), kind, {}};
      add_relay(*best, relay);
    }
  }
  static void add_relay(KnownVersion& v, std::string_view relay) {
    if (relay.empty()) return;
    // The login part is hidden before the comparison, so one relay listed with different
    // credentials appears once.
    const std::string shown = hide_url_userinfo(std::string(relay));
    if (std::find(v.relays.begin(), v.relays.end(), shown) == v.relays.end()) v.relays.push_back(shown);
  }
};

uint64_t unsigned_time(int64_t t) { return t < 0 ? 0 : static_cast<uint64_t>(t); }

// Malformed JSON gives no tags and an element that is not an array is skipped, but a non-string
// inside a tag becomes empty text so that the later positions do not shift.
Tags stored_tags(const std::string& text) {
  Tags out;
  auto v = parse_json(text);
  if (!v || !v->is_array()) return out;
  for (const auto& t : *v) {
    if (!t.is_array()) continue;
    std::vector<std::string> tag;
    for (const auto& x : t) tag.push_back(x.is_string() ? x.get<std::string>() : std::string());
    out.push_back(std::move(tag));
  }
  return out;
}

// The events table keeps created_at as RFC 3339 text.
uint64_t stored_time(const std::string& text) {
  // Text that does not parse becomes kNoTime, which keep ignores, so one bad row cannot push the
  // new date.
  auto t = parse_rfc3339(text);
  return t ? unsigned_time(*t) : kNoTime;
}

// Versions in the events table, and own deletions naming the address.
Status from_events(Db& db, std::string_view pubkey, uint64_t kind, const std::optional<std::string>& d,
                   Newest& best) {
  {
    TW_TRY(Stmt st, db.prepare("SELECT id, tags, created_at FROM events WHERE author = ?1 AND kind = ?2"));
    st.bind(1, pubkey).bind(2, std::to_string(kind));
    for (;;) {
      TW_TRY(bool row, st.step());
      if (!row) break;
      // Replaceable kinds have a single address per author, so the "d" comparison applies to
      // addressable kinds alone.
      if (is_addressable_kind(kind) && d_tag_of(stored_tags(st.text(1))) != d) continue;
      best.keep(stored_time(st.text(2)), st.text(0));
    }
  }
  // A replaceable kind has no "d" and its address ends in a colon, as in "0:<pubkey>:".
  const std::string address = fmt::format("{}:{}:{}", kind, pubkey, d.value_or(""));
  TW_TRY(Stmt st, db.prepare("SELECT tags, created_at FROM events WHERE author = ?1 AND kind = '5'"));
  st.bind(1, pubkey);
  for (;;) {
    TW_TRY(bool row, st.step());
    if (!row) break;
    for (const auto& t : stored_tags(st.text(0))) {
      if (t.size() < 2 || t[0] != "a" || t[1] != address) continue;
      // The empty id marks a deletion for keep. One matching tag is enough, as the others would
      // carry the same time.
      best.keep(stored_time(st.text(1)), std::string());
      break;
    }
  }
  return ok_status();
}

// One row's (created_at, event_id, relay) of a directory table, when there is one.
Status from_row(Db& db, const char* sql, std::string_view a, std::optional<std::string_view> b, Newest& best,
                bool deletion = false) {
  TW_TRY(Stmt st, db.prepare(sql));
  st.bind(1, a);
  if (b) st.bind(2, *b);
  for (;;) {
    TW_TRY(bool row, st.step());
    if (!row) break;
    // The status_lists query selects two columns, so the relay is read only when a third exists. A
    // deletion row's own event_id is dropped in favour of the empty id that keep expects.
    best.keep(unsigned_time(st.i64(0)), deletion ? std::string() : st.text(1), st.column_count() > 2 ? st.text(2) : "");
  }
  return ok_status();
}

// Every known version of (pubkey, kind, d) into `best`.
Status collect_versions(Db& db, std::string_view pubkey, uint64_t kind, const Tags& tags,
                        const std::vector<KnownVersion>& seen, Newest& best) {
  best.kind = kind;
  // Events of other kinds do not replace each other, so `best` stays empty and the new event is
  // dated at `now`.
  if (!is_replaceable_kind(kind) && !is_addressable_kind(kind)) return ok_status();
  std::optional<std::string> d;
  if (is_addressable_kind(kind)) d = d_tag_of(tags);
  for (const auto& v : seen) {
    if (v.kind != kind) continue;
    // One keep per relay gathers them all on the entry; a version without relays needs its own
    // call below or it would be lost. Only the kind is checked here, so author and "d" are the
    // caller's duty.
    for (const auto& r : v.relays) best.keep(v.created_at, v.id, r);
    if (v.relays.empty()) best.keep(v.created_at, v.id);
  }
  TW_CHECK(from_events(db, pubkey, kind, d, best));
  if (kind == 0) {
    TW_CHECK(from_row(db, "SELECT created_at, event_id, relay FROM profiles WHERE pubkey = ?1", pubkey, std::nullopt,
                      best));
    TW_CHECK(from_row(db, "SELECT deleted_at, event_id, relay FROM deleted_cards WHERE pubkey = ?1", pubkey,
                      std::nullopt, best, true));
  }
  if (!d) return ok_status();
  if (kind == 30083)
    TW_CHECK(from_row(db, "SELECT created_at, event_id, relay FROM ratings WHERE rater = ?1 AND subject = ?2", pubkey,
                      *d, best));
  if (kind == 30084)
    TW_CHECK(from_row(db, "SELECT created_at, event_id, relay FROM rating_commits WHERE rater = ?1 AND subject = ?2",
                      pubkey, *d, best));
  if (kind == 30082 && *d == "qual-status")
    TW_CHECK(from_row(db, "SELECT created_at, event_id FROM status_lists WHERE issuer = ?1", pubkey, std::nullopt,
                      best));
  if (kind == 30081) {
    // This table is read through the raw event, which supplies time and id; a row whose event does
    // not parse is skipped.
    TW_TRY(Stmt st, db.prepare("SELECT raw, relay FROM qualifications WHERE issuer = ?1 AND slot = ?2"));
    st.bind(1, pubkey).bind(2, *d);
    for (;;) {
      TW_TRY(bool row, st.step());
      if (!row) break;
      if (auto ev = event_from_json(st.text(0))) best.keep(ev->created_at, ev->id, st.text(1));
    }
  }
  return ok_status();
}

// The latest a followed version may be dated at: a new version one second after it stays within
// the bound.
uint64_t followed_ceiling(uint64_t now) { return now + static_cast<uint64_t>(kMaxAheadSeconds) - 1; }

// The parsed own address of an "a" tag value "kind:pubkey:d" (kind and the tags naming its "d").
std::optional<std::pair<uint64_t, Tags>> own_address(const std::string& a, std::string_view pubkey) {
  auto first = a.find(':');
  // At most ten digits are accepted, so the kind built below cannot overflow 64 bits.
  if (first == std::string::npos || first == 0 || first > 10) return std::nullopt;
  auto second = a.find(':', first + 1);
  if (second == std::string::npos || std::string_view(a).substr(first + 1, second - first - 1) != pubkey)
    return std::nullopt;
  uint64_t kind = 0;
  for (char c : std::string_view(a).substr(0, first)) {
    if (c < '0' || c > '9') return std::nullopt;
    kind = kind * 10 + static_cast<uint64_t>(c - '0');
  }
  Tags address;
  // Everything after the second colon is the "d" value, further colons included. For a replaceable
  // kind that remainder is ignored.
  if (is_addressable_kind(kind)) address.push_back({"d", a.substr(second + 1)});
  return std::make_pair(kind, std::move(address));
}

}  // namespace

Result<std::optional<KnownVersion>> newest_known_version(Db& db, std::string_view pubkey, uint64_t kind,
                                                         const Tags& tags) {
  // The ceiling stays at its default, so a version dated far in the future is returned too.
  Newest best;
  TW_CHECK(collect_versions(db, pubkey, kind, tags, {}, best));
  return best.within;
}

Result<EventDating> date_new_version(Db& db, std::string_view pubkey, uint64_t kind, const Tags& tags, int64_t now,
                                     const std::vector<KnownVersion>& seen) {
  const uint64_t at = unsigned_time(now);
  Newest best;
  best.ceiling = followed_ceiling(at);
  TW_CHECK(collect_versions(db, pubkey, kind, tags, seen, best));
  EventDating out;
  // With now = 1000 the ceiling is 1299: a version at 1299 gives 1300, exactly kMaxAheadSeconds
  // ahead, one at 1300 lands in `beyond` and leaves 1000, and one at 900 also leaves 1000.
  // `followed` is filled in even when it did not move the date.
  out.created_at = best.within && best.within->created_at >= at ? best.within->created_at + 1 : at;
  out.followed = std::move(best.within);
  if (best.beyond) out.ahead.push_back(std::move(*best.beyond));
  return out;
}

Result<uint64_t> next_created_at(Db& db, std::string_view pubkey, uint64_t kind, const Tags& tags, int64_t now) {
  TW_TRY(EventDating d, date_new_version(db, pubkey, kind, tags, now));
  return d.created_at;
}

Result<EventDating> date_deletion(Db& db, std::string_view pubkey, const Tags& tags, int64_t now,
                                  const std::vector<KnownVersion>& seen) {
  EventDating out;
  out.created_at = unsigned_time(now);
  for (const auto& t : tags) {
    if (t.size() < 2 || t[0] != "a") continue;
    auto address = own_address(t[1], pubkey);
    if (!address) continue;
    Newest best;
    best.ceiling = followed_ceiling(unsigned_time(now));
    TW_CHECK(collect_versions(db, pubkey, address->first, address->second, seen, best));
    // No second is added, because a deletion covers versions up to and including its own time.
    // With now = 1000 and two addresses last dated 1050 and 1100, the deletion gets 1100 and
    // `followed` names the latter. Unlike in date_new_version, `followed` is set only when it
    // raised the date.
    if (best.within && best.within->created_at > out.created_at) {
      out.created_at = best.within->created_at;
      out.followed = std::move(best.within);
    }
    if (best.beyond) out.ahead.push_back(std::move(*best.beyond));
  }
  return out;
}

Result<uint64_t> deletion_created_at(Db& db, std::string_view pubkey, const Tags& tags, int64_t now) {
  TW_TRY(EventDating d, date_deletion(db, pubkey, tags, now));
  return d.created_at;
}

std::string ahead_version_warning(const KnownVersion& v) {
  // Years past 9999 have no calendar text.
  constexpr uint64_t kLastCalendarSecond = 253402300799ULL;
  const std::string when = v.created_at <= kLastCalendarSecond
                               ? fmt::format("{} (created_at {})", rfc3339(static_cast<int64_t>(v.created_at)),
                                             v.created_at)
                               : fmt::format("created_at {}", v.created_at);
  // An empty id means the entry is a deletion, which is named by its kind alone.
  const std::string what = v.id.empty() ? fmt::format("своя пометка удаления kind {}", v.kind)
                                        : fmt::format("своя версия kind {} ({})", v.kind, v.id);
  const std::string where =
      v.relays.empty() ? "на каких релеях она лежит, узлу не известно"
                       : fmt::format("она прочитана с релеев {}", fmt::join(v.relays, ", "));
  return fmt::format("{} датирована {} — впереди часов узла дальше допустимых {} с: новое событие датировано по "
                     "часам; {}, и релеи, что её хранят, будут отдавать её вместо нового",
                     what, when, kMaxAheadSeconds, where);
}

std::vector<std::string> ahead_version_warnings(const EventDating& dating) {
  std::vector<std::string> out;
  for (const auto& v : dating.ahead) out.push_back(ahead_version_warning(v));
  return out;
}

}  // namespace tw
