#include "actions/dating.hpp"

#include <fmt/format.h>

#include <limits>

#include "util/json.hpp"
#include "util/time.hpp"

namespace tw {
namespace {

constexpr uint64_t kNoTime = std::numeric_limits<uint64_t>::max();

// Keeps the later of the two; at the same time a deletion (empty id) wins, so no version of that
// second stands in for a new one.
void keep_newest(std::optional<KnownVersion>& best, uint64_t at, std::string id) {
  if (at == kNoTime) return;
  if (!best || at > best->created_at || (at == best->created_at && id.empty() && !best->id.empty()))
    best = KnownVersion{at, std::move(id)};
}

uint64_t unsigned_time(int64_t t) { return t < 0 ? 0 : static_cast<uint64_t>(t); }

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
  auto t = parse_rfc3339(text);
  return t ? unsigned_time(*t) : kNoTime;
}

// Versions in the events table, and own deletions naming the address.
Status from_events(Db& db, std::string_view pubkey, uint64_t kind, const std::optional<std::string>& d,
                   std::optional<KnownVersion>& best) {
  {
    TW_TRY(Stmt st, db.prepare("SELECT id, tags, created_at FROM events WHERE author = ?1 AND kind = ?2"));
    st.bind(1, pubkey).bind(2, std::to_string(kind));
    for (;;) {
      TW_TRY(bool row, st.step());
      if (!row) break;
      if (is_addressable_kind(kind) && d_tag_of(stored_tags(st.text(1))) != d) continue;
      keep_newest(best, stored_time(st.text(2)), st.text(0));
    }
  }
  const std::string address = fmt::format("{}:{}:{}", kind, pubkey, d.value_or(""));
  TW_TRY(Stmt st, db.prepare("SELECT tags, created_at FROM events WHERE author = ?1 AND kind = '5'"));
  st.bind(1, pubkey);
  for (;;) {
    TW_TRY(bool row, st.step());
    if (!row) break;
    for (const auto& t : stored_tags(st.text(0))) {
      if (t.size() < 2 || t[0] != "a" || t[1] != address) continue;
      keep_newest(best, stored_time(st.text(1)), std::string());
      break;
    }
  }
  return ok_status();
}

// One row's (created_at, event_id) of a directory table, when there is one.
Status from_row(Db& db, const char* sql, std::string_view a, std::optional<std::string_view> b,
                std::optional<KnownVersion>& best, bool deletion = false) {
  TW_TRY(Stmt st, db.prepare(sql));
  st.bind(1, a);
  if (b) st.bind(2, *b);
  for (;;) {
    TW_TRY(bool row, st.step());
    if (!row) break;
    keep_newest(best, unsigned_time(st.i64(0)), deletion ? std::string() : st.text(1));
  }
  return ok_status();
}

}  // namespace

Result<std::optional<KnownVersion>> newest_known_version(Db& db, std::string_view pubkey, uint64_t kind,
                                                         const Tags& tags) {
  std::optional<KnownVersion> best;
  if (!is_replaceable_kind(kind) && !is_addressable_kind(kind)) return best;
  std::optional<std::string> d;
  if (is_addressable_kind(kind)) d = d_tag_of(tags);
  TW_CHECK(from_events(db, pubkey, kind, d, best));
  if (kind == 0) {
    TW_CHECK(from_row(db, "SELECT created_at, event_id FROM profiles WHERE pubkey = ?1", pubkey, std::nullopt, best));
    TW_CHECK(from_row(db, "SELECT deleted_at, event_id FROM deleted_cards WHERE pubkey = ?1", pubkey, std::nullopt,
                      best, true));
  }
  if (!d) return best;
  if (kind == 30083)
    TW_CHECK(from_row(db, "SELECT created_at, event_id FROM ratings WHERE rater = ?1 AND subject = ?2", pubkey, *d,
                      best));
  if (kind == 30084)
    TW_CHECK(from_row(db, "SELECT created_at, event_id FROM rating_commits WHERE rater = ?1 AND subject = ?2", pubkey,
                      *d, best));
  if (kind == 30082 && *d == "qual-status")
    TW_CHECK(from_row(db, "SELECT created_at, event_id FROM status_lists WHERE issuer = ?1", pubkey, std::nullopt,
                      best));
  if (kind == 30081) {
    TW_TRY(Stmt st, db.prepare("SELECT raw FROM qualifications WHERE issuer = ?1 AND slot = ?2"));
    st.bind(1, pubkey).bind(2, *d);
    for (;;) {
      TW_TRY(bool row, st.step());
      if (!row) break;
      if (auto ev = event_from_json(st.text(0))) keep_newest(best, ev->created_at, ev->id);
    }
  }
  return best;
}

Result<uint64_t> next_created_at(Db& db, std::string_view pubkey, uint64_t kind, const Tags& tags, int64_t now) {
  const uint64_t at = unsigned_time(now);
  TW_TRY(auto known, newest_known_version(db, pubkey, kind, tags));
  if (!known || known->created_at < at) return at;
  return known->created_at + 1;  // below kNoTime, so no overflow
}

Result<uint64_t> deletion_created_at(Db& db, std::string_view pubkey, const Tags& tags, int64_t now) {
  uint64_t at = unsigned_time(now);
  for (const auto& t : tags) {
    if (t.size() < 2 || t[0] != "a") continue;
    // "kind:pubkey:d" of an own address.
    const std::string& a = t[1];
    auto first = a.find(':');
    if (first == std::string::npos || first == 0 || first > 10) continue;
    auto second = a.find(':', first + 1);
    if (second == std::string::npos || std::string_view(a).substr(first + 1, second - first - 1) != pubkey) continue;
    uint64_t kind = 0;
    bool digits = true;
    for (char c : std::string_view(a).substr(0, first)) {
      if (c < '0' || c > '9') digits = false;
      else kind = kind * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!digits) continue;
    Tags address;
    if (is_addressable_kind(kind)) address.push_back({"d", a.substr(second + 1)});
    TW_TRY(auto known, newest_known_version(db, pubkey, kind, address));
    if (known && known->created_at > at) at = known->created_at;
  }
  return at;
}

}  // namespace tw
