/*
 * Maintains the table of hidden pubkeys and reads one card's details and the counters of the local
 * index. Hiding and unhiding both trim and lowercase the pubkey first, so both address the same
 * search_hidden row. An entry carries an expiry in Unix seconds, where 0 means no end; expired
 * rows are purged only when the list is read. Reading a card goes through the directory search and
 * then fetches the stored raw event. Most functions hand database errors to the caller, while the
 * counters turn them into zeros.
 */
#include "cards/hidden.hpp"

#include "cards/index.hpp"
#include "cards/text.hpp"
#include "crypto/event.hpp"
#include "util/time.hpp"

namespace tw {
namespace {

// A key that cannot be encoded gives an empty string, so one bad row does not make a whole listing
// fail.
std::string npub_or_empty(const std::string& key) {
  auto n = npub_encode(key);
  return n ? *n : std::string();
}

// Failure to prepare, failure to step and a missing row all end as 0, so the caller cannot tell an
// unreadable table from an empty one. The query must yield one integer in its first column.
uint64_t count_rows(Db& db, const char* sql) {
  auto st = db.prepare(sql);
  if (!st) return 0;
  auto row = st->step();
  if (!row || !*row) return 0;
  int64_t n = st->i64(0);
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

}  // namespace

OJson to_json(const HiddenProfile& h) {
  OJson o = OJson::object();
  o["pubkey"] = h.pubkey;
  o["npub"] = h.npub;
  o["headline"] = h.headline;
  o["until"] = h.until;
  o["reason"] = h.reason;
  o["createdAt"] = h.created_at;
  return o;
}

OJson to_json(const CardDetail& d) {
  OJson o = OJson::object();
  o["hit"] = to_json(d.hit);
  o["raw"] = d.raw.value_or("");
  return o;
}

OJson to_json(const DirectoryStats& s) {
  OJson o = OJson::object();
  o["profiles"] = s.profiles;
  o["moderation"] = s.moderation;
  o["qualifications"] = s.qualifications;
  // The key is present even without a recorded sync; its value is then null.
  o["lastSyncAt"] = s.last_sync_at ? OJson(*s.last_sync_at) : OJson(nullptr);
  return o;
}

Result<HiddenProfile> hide_card(Db& db, const std::string& pubkey, int64_t days, const std::string& reason) {
  const std::string key = lower_text(trim_text(pubkey));
  if (!is_hex64(key)) return err("ожидается 64 hex-символа pubkey");
  // Saturating arithmetic keeps a huge day count from overflowing. With days = 30 the entry ends
  // at now + 2592000; 0 or a negative count stores 0, which the purge in list_hidden_cards skips.
  const int64_t until = days >= 1 ? sat_add(unix_now(), sat_mul(days, 86400)) : 0;
  HiddenProfile h;
  h.pubkey = key;
  h.until = until;
  h.reason = trim_text(reason);
  h.created_at = rfc3339_now();
  TW_CHECK(db_exec(db,
                   "INSERT INTO search_hidden(pubkey, until, reason, created_at) VALUES (?1, ?2, ?3, ?4)\n"
                   "ON CONFLICT(pubkey) DO UPDATE SET until=excluded.until, reason=excluded.reason,\n"
                   "created_at=excluded.created_at",
                   key, until, h.reason, h.created_at));
  {
    // The pubkey need not belong to an indexed card: without a profile row the hide still stands
    // and the headline stays empty.
    TW_TRY(Stmt st, db.prepare("SELECT headline FROM profiles WHERE pubkey = ?1"));
    st.bind(1, key);
    TW_TRY(bool row, st.step());
    if (row && !st.is_null(0)) h.headline = st.text(0);
  }
  h.npub = npub_or_empty(key);
  return h;
}

// No hex check here: a malformed key matches no row and gives false, not an error.
Result<bool> unhide_card(Db& db, const std::string& pubkey) {
  const std::string key = lower_text(trim_text(pubkey));
  TW_CHECK(db_exec(db, "DELETE FROM search_hidden WHERE pubkey = ?1", key));
  return db.changes() > 0;
}

Result<std::vector<HiddenProfile>> list_hidden_cards(Db& db) {
  // Purging comes before the read, so expired entries do not show up. The until > 0 test spares
  // the entries without an end.
  TW_CHECK(db_exec(db, "DELETE FROM search_hidden WHERE until > 0 AND until <= ?1", unix_now()));
  // The left join keeps hidden keys whose card has left the index; their headline reads as empty.
  TW_TRY(Stmt st, db.prepare("SELECT h.pubkey, h.until, h.reason, h.created_at, COALESCE(p.headline, '')\n"
                             "FROM search_hidden h LEFT JOIN profiles p ON p.pubkey = h.pubkey\n"
                             "ORDER BY h.created_at DESC"));
  std::vector<HiddenProfile> out;
  while (true) {
    TW_TRY(bool row, st.step());
    if (!row) break;
    HiddenProfile h;
    h.pubkey = st.text(0);
    h.npub = npub_or_empty(h.pubkey);
    h.headline = st.text(4);
    h.until = st.i64(1);
    h.reason = st.text(2);
    h.created_at = st.text(3);
    out.push_back(std::move(h));
  }
  return out;
}

Result<uint64_t> clear_hidden_cards(Db& db) {
  TW_CHECK(db.exec("DELETE FROM search_hidden"));
  return static_cast<uint64_t>(db.changes());
}

Result<std::optional<CardDetail>> read_card_raw(Db& db, const std::string& pubkey) {
  SearchQuery q;
  q.pubkey = pubkey;
  q.limit = 1;
  TW_TRY(auto hits, search_directory(db, q));
  if (hits.empty()) return std::optional<CardDetail>();
  CardDetail d;
  d.hit = std::move(hits.front());
  {
    // This is a second query after the search, so the row may have vanished in between; raw then
    // stays unset while the hit is still returned.
    TW_TRY(Stmt st, db.prepare("SELECT raw FROM profiles WHERE pubkey = ?1"));
    st.bind(1, d.hit.pubkey);
    TW_TRY(bool row, st.step());
    if (row && !st.is_null(0)) d.raw = st.text(0);
  }
  return std::optional<CardDetail>(std::move(d));
}

DirectoryStats directory_stats(Db& db) {
  DirectoryStats s;
  s.profiles = count_profiles(db);
  s.moderation = count_rows(db, "SELECT COUNT(*) FROM moderation");
  s.qualifications = count_rows(db, "SELECT COUNT(*) FROM qualifications");
  // A failure here only leaves last_sync_at unset; the counters already read are kept.
  auto st = db.prepare("SELECT value FROM meta WHERE key = ?1");
  if (st) {
    st->bind(1, "profiles_sync_at");
    auto row = st->step();
    if (row && *row && !st->is_null(0)) s.last_sync_at = st->text(0);
  }
  return s;
}

}  // namespace tw
