/*
 * Turns relay events into rows of the local directory and writes them to the database. A card
 * event is parsed into a flat DirectoryCard, whose picture goes through the picture cache, and is
 * then stored as a profiles row plus a full-text row that share one rowid. Every card write or
 * removal has to keep that pair in step, so both happen inside a transaction. Tombstones,
 * moderation marks and status lists have their own tables, each with its own rule for what a
 * repeated key does. Parsing is kept apart from storing: the functions that build rows do not
 * touch the database.
 */
#include "cards/index.hpp"

#include <vector>

#include "cards/pictures.hpp"
#include "cards/qualifications.hpp"
#include "cards/text.hpp"
#include "db/transaction.hpp"
#include "sdjwt/status_bits.hpp"
#include "util/time.hpp"

namespace tw {
namespace {

// Gives nullptr both for a non-object and for an absent key, so lookups can be chained without
// type checks. The pointer refers into obj and is valid only while obj lives unchanged.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Decides whether a field counts as filled in: true, a string that is not blank, or an array with
// elements. False, numbers, objects and null count as nothing, so "remote": false does not keep a
// card alive in card_is_tombstone.
bool carries_value(const Json* v) {
  if (v == nullptr) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_string()) return !trim_text(v->get_ref<const std::string&>()).empty();
  if (v->is_array()) return !v->empty();
  return false;
}

bool nonempty_text(const Json* v) {
  return v != nullptr && v->is_string() && !trim_text(v->get_ref<const std::string&>()).empty();
}

// substr clips the length, so a text shorter than the prefix compares unequal instead of reading
// past its end.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string list_text(const Json& obj, const char* key) { return join_texts(json_string_list(member(obj, key)), ", "); }

// Only a JSON true gives 1; strings such as "yes" and numbers give 0.
int64_t remote_flag(const Json& obj) {
  const Json* v = member(obj, "remote");
  return (v && v->is_boolean() && v->get<bool>()) ? 1 : 0;
}

}  // namespace

// A card is a tombstone when it has a "tarnwick" object but nothing filled in. For example,
// {"tarnwick":{}} is one, while the same content with "name":"Ann" is not. Content that does not
// parse, or lacks that object, gives false, so damaged or foreign profiles are not taken for
// deletions.
bool card_is_tombstone(std::string_view content) {
  auto parsed = parse_json(content);
  if (!parsed || !parsed->is_object()) return false;
  const Json& root = *parsed;
  const Json* tw = member(root, "tarnwick");
  if (tw == nullptr || !tw->is_object()) return false;
  const Json* w = member(*tw, "worker");
  const Json* e = member(*tw, "employer");
  // A side object keeps the card alive even when it is empty; the fields inside it are not
  // examined.
  if ((w && w->is_object()) || (e && e->is_object())) return false;
  for (const char* k : {"roles", "skills", "salary", "remote"})
    if (carries_value(member(*tw, k))) return false;
  for (const char* k : {"name", "about", "location"})
    if (nonempty_text(member(root, k))) return false;
  return true;
}

// Builds the row without a way to fail: content that is not a JSON object still gives a card with
// its key, event id, relay and raw text, but with empty descriptive fields and an empty side. May
// write a picture file under data_dir, which is its only effect outside the returned value.
DirectoryCard directory_card_from_event(const Event& ev, const std::string& relay,
                                        const std::filesystem::path& data_dir) {
  DirectoryCard c;
  std::vector<std::string> details;
  auto parsed = parse_json(ev.content);
  if (parsed && parsed->is_object()) {
    const Json& root = *parsed;
    c.headline = json_member_trimmed(root, "name");
    c.about = json_member_trimmed(root, "about");
    c.location = json_member_trimmed(root, "location");
    const Json* tw = member(root, "tarnwick");
    // A plain profile without the "tarnwick" object is listed as a worker, with the top-level
    // name, about and location.
    if (tw == nullptr || !tw->is_object()) {
      c.side = "worker";
    } else {
      std::string did = json_member_trimmed(*tw, "did");
      if (!did.empty()) c.did = did;
      const Json* w = member(*tw, "worker");
      const Json* e = member(*tw, "employer");
      // The worker object wins when both sides are present. Its fields replace the top-level ones
      // read above instead of only filling the gaps.
      if (w && w->is_object()) {
        c.side = "worker";
        c.headline = json_member_trimmed(*w, "headline");
        c.about = json_member_trimmed(*w, "about");
        c.location = json_member_trimmed(*w, "location");
        c.salary = json_member_trimmed(*w, "salary");
        c.roles = list_text(*w, "roles");
        c.skills = list_text(*w, "skills");
        c.remote = remote_flag(*w);
        // These values have no column of their own; they are gathered in details and reach only
        // the full-text index through search_about.
        for (const char* k : {"education", "schedule", "extras"}) {
          std::string v = json_member_trimmed(*w, k);
          if (!v.empty()) details.push_back(std::move(v));
        }
        if (auto years = json_whole_i64(member(*w, "experienceYears")); years && *years > 0)
          details.push_back("стаж " + std::to_string(*years) + " лет");
        for (const char* k : {"languages", "employment"}) {
          std::string v = list_text(*w, k);
          if (!v.empty()) details.push_back(std::move(v));
        }
      } else if (e && e->is_object()) {
        // The employer fields are mapped onto the same columns the worker side uses: directions
        // become roles, industry becomes skills and cities become location. One table and one
        // full-text index can thus serve both sides.
        c.side = "employer";
        c.headline = json_member_trimmed(*e, "name");
        c.about = json_member_trimmed(*e, "about");
        c.roles = list_text(*e, "directions");
        c.skills = list_text(*e, "industry");
        c.location = list_text(*e, "cities");
        c.salary = json_member_trimmed(*e, "salaryRange");
        c.remote = remote_flag(*e);
      } else if (w || e) {
        // A side member of another type: no side is read.
      } else {
        // Flat layout with no side member: roles, skills, remote and salary sit directly in the
        // "tarnwick" object, while headline, about and location stay as read from the top level.
        c.side = "worker";
        c.roles = list_text(*tw, "roles");
        c.skills = list_text(*tw, "skills");
        c.remote = remote_flag(*tw);
        c.salary = json_member_trimmed(*tw, "salary");
      }
      // The employer member is kept as JSON whenever present, even if the worker side was chosen
      // above.
      if (e) c.company = dump_compact(*e);
    }
    if (const Json* pic = member(root, "picture"); pic && pic->is_string()) {
      std::string p = trim_text(pic->get_ref<const std::string&>());
      // The length limit is applied before any decoding. It covers the whole text, and 65536
      // base64 characters carry at most 49152 bytes of image. A refused or uncached picture leaves
      // the field empty and the card is still built.
      if (p.size() <= kCardPictureTextMax &&
          (starts_with(p, "data:image/") || starts_with(p, "https://") || starts_with(p, "http://")))
        c.picture = cache_card_picture(data_dir, p).value_or("");
    }
  }
  c.pubkey = ev.pubkey;
  auto npub = npub_encode(ev.pubkey);
  c.npub = npub ? *npub : std::string();
  c.event_id = ev.id;
  c.created_at = static_cast<int64_t>(ev.created_at);
  c.relay = relay;
  c.raw = event_to_json(ev);
  c.verified = 1;
  c.updated_at = rfc3339_now();
  // Only a starting value: the upsert in write_directory_card keeps the earliest non-zero time
  // seen for the pubkey.
  c.first_seen_at = c.created_at;
  // Details are appended for searching while c.about stays as shown to readers. About "Welder"
  // with five years of experience gives "Welder · стаж 5 лет". The trim removes the leading space
  // left when about is empty.
  if (!details.empty())
    c.search_about = trim_text(c.about + " " + join_texts(details, " \xC2\xB7 "));
  else
    c.search_about = c.about;
  return c;
}

namespace {

// An empty optional means no such card, which callers treat apart from a database error.
Result<std::optional<int64_t>> profile_rowid(Db& db, const std::string& pubkey) {
  TW_TRY(Stmt st, db.prepare("SELECT rowid FROM profiles WHERE pubkey = ?1"));
  st.bind(1, pubkey);
  TW_TRY(bool row, st.step());
  if (!row) return std::optional<int64_t>();
  return std::optional<int64_t>(st.i64(0));
}

// Must run inside a transaction, as store_directory_card arranges, because it changes two tables
// in several statements.
Status write_directory_card(Db& db, const DirectoryCard& c) {
  {
    // All columns take the new values except first_seen_at, where 0 stands for unknown. A stored
    // 500 meeting 300 becomes 300, a stored 300 meeting 500 stays 300, and a 0 on either side
    // yields the other value.
    TW_TRY(Stmt st, db.prepare(
                        "INSERT INTO profiles(pubkey, npub, did, headline, about, roles, skills, location, remote, "
                        "salary, event_id, created_at, relay, raw, verified, updated_at, picture, side, company, "
                        "first_seen_at) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
                        "?19, ?20) "
                        "ON CONFLICT(pubkey) DO UPDATE SET npub=excluded.npub, did=excluded.did, "
                        "headline=excluded.headline, about=excluded.about, roles=excluded.roles, "
                        "skills=excluded.skills, location=excluded.location, remote=excluded.remote, "
                        "salary=excluded.salary, event_id=excluded.event_id, created_at=excluded.created_at, "
                        "relay=excluded.relay, raw=excluded.raw, verified=excluded.verified, "
                        "updated_at=excluded.updated_at, picture=excluded.picture, side=excluded.side, "
                        "company=excluded.company, "
                        "first_seen_at = CASE WHEN profiles.first_seen_at = 0 THEN excluded.first_seen_at "
                        "WHEN excluded.first_seen_at = 0 THEN profiles.first_seen_at "
                        "ELSE MIN(profiles.first_seen_at, excluded.first_seen_at) END"));
    st.bind_all(c.pubkey, c.npub, c.did, c.headline, c.about, c.roles, c.skills, c.location, c.remote, c.salary,
                c.event_id, c.created_at, c.relay, c.raw, c.verified, c.updated_at, c.picture, c.side, c.company,
                c.first_seen_at);
    TW_CHECK(st.run());
  }
  // The upsert keeps the row's rowid; the full-text row carries the same rowid, so
  // replacing it is a keyed lookup rather than a scan of the whole table.
  TW_TRY(auto rowid, profile_rowid(db, c.pubkey));
  if (!rowid) return err("profiles: строка карточки не найдена после записи");
  // The old text row has to go before the insert, which reuses its rowid; for a new card this
  // deletes nothing.
  TW_CHECK(db_exec(db, "DELETE FROM profiles_fts WHERE rowid = ?1", *rowid));
  // Only the full-text copy goes through fold_yo, so the profiles row keeps the original spelling.
  // The about column here receives search_about, which includes the extra details.
  return db_exec(db,
                 "INSERT INTO profiles_fts(rowid, pubkey, headline, about, roles, skills, location, salary) "
                 "VALUES (?1,?2,?3,?4,?5,?6,?7,?8)",
                 *rowid, c.pubkey, fold_yo(c.headline), fold_yo(c.search_about), fold_yo(c.roles),
                 fold_yo(c.skills), fold_yo(c.location), fold_yo(c.salary));
}

}  // namespace

// The card row and its full-text row change together: a failure leaves neither changed.
Status store_directory_card(Db& db, const DirectoryCard& c) {
  return immediate_transaction(db, [&] { return write_directory_card(db, c); });
}

Result<bool> delete_directory_card(Db& db, const std::string& pubkey, const std::string* relay) {
  return immediate_transaction(db, [&]() -> Result<bool> {
    // The rowid must be read before the delete, since it is the only link to the full-text row and
    // is gone with the profile row.
    TW_TRY(auto rowid, profile_rowid(db, pubkey));
    if (!rowid) return false;
    if (relay) {
      TW_CHECK(db_exec(db, "DELETE FROM profiles WHERE pubkey = ?1 AND relay = ?2", pubkey, *relay));
    } else {
      TW_CHECK(db_exec(db, "DELETE FROM profiles WHERE pubkey = ?1", pubkey));
    }
    // With a relay given, a card that came from another relay is not deleted. Returning here keeps
    // its full-text row as well.
    if (db.changes() == 0) return false;
    TW_CHECK(db_exec(db, "DELETE FROM profiles_fts WHERE rowid = ?1", *rowid));
    return true;
  });
}

// Removes the card whichever relay it came from and remembers the deletion, even if no card was
// stored. The marker keeps the newest deletion: a stored time of 200 survives an incoming 150
// along with its event id and relay, while an incoming 200 or later replaces them.
Status record_card_tombstone(Db& db, const Event& ev, const std::string& relay) {
  return immediate_transaction(db, [&]() -> Status {
    TW_CHECK(delete_directory_card(db, ev.pubkey, nullptr));
    return db_exec(db,
                   "INSERT INTO deleted_cards(pubkey, deleted_at, event_id, relay, updated_at) "
                   "VALUES (?1,?2,?3,?4,?5) "
                   "ON CONFLICT(pubkey) DO UPDATE SET "
                   "deleted_at = MAX(deleted_cards.deleted_at, excluded.deleted_at), "
                   "event_id = CASE WHEN excluded.deleted_at >= deleted_cards.deleted_at "
                   "THEN excluded.event_id ELSE deleted_cards.event_id END, "
                   "relay = CASE WHEN excluded.deleted_at >= deleted_cards.deleted_at "
                   "THEN excluded.relay ELSE deleted_cards.relay END, "
                   "updated_at = CASE WHEN excluded.deleted_at >= deleted_cards.deleted_at "
                   "THEN excluded.updated_at ELSE deleted_cards.updated_at END",
                   ev.pubkey, static_cast<int64_t>(ev.created_at), ev.id, relay, rfc3339_now());
  });
}

// Returns nothing unless the event names a hex target, a known action and an antispam tag with a
// value. The reason and the expiry are optional.
std::optional<ModerationRow> moderation_row_from_event(const Event& ev, const std::string& relay) {
  // The "p" tag is consulted only when "d" is missing or has no value. A "d" value that is not a
  // hex key rejects the event without trying "p".
  const auto* d = first_tag(ev.tags, "d");
  std::string target;
  if (d && d->size() >= 2) {
    target = (*d)[1];
  } else {
    const auto* p = first_tag(ev.tags, "p");
    if (!p || p->size() < 2) return std::nullopt;
    target = (*p)[1];
  }
  if (!is_hex64(target)) return std::nullopt;
  const auto* a = first_tag(ev.tags, "action");
  if (!a || a->size() < 2) return std::nullopt;
  const std::string& action = (*a)[1];
  if (action != "warn" && action != "mute" && action != "block" && action != "clear" && action != "throttle")
    return std::nullopt;
  const auto* anti = first_tag(ev.tags, "antispam");
  if (!anti || anti->size() < 2) return std::nullopt;
  ModerationRow r;
  // Lowercased because the target is part of the conflict key in store_moderation_row; otherwise
  // one key in two spellings would make two rows.
  r.target = ascii_lower(target);
  r.operator_key = ev.pubkey;
  r.action = action;
  if (const auto* reason = first_tag(ev.tags, "reason"); reason && reason->size() >= 2) r.reason = (*reason)[1];
  // "expires" is read when "expiration" is absent or has no value. An expiry that does not parse
  // becomes 0, the same as none.
  const auto* exp = first_tag(ev.tags, "expiration");
  if (!exp || exp->size() < 2) exp = first_tag(ev.tags, "expires");
  if (exp && exp->size() >= 2) r.until = parse_i64_decimal((*exp)[1]).value_or(0);
  r.relay = relay;
  r.event_id = ev.id;
  r.updated_at = rfc3339_now();
  return r;
}

// The key is the pair of target and operator, so marks by different operators on one target
// coexist, while a new mark by the same operator replaces the old one.
Status store_moderation_row(Db& db, const ModerationRow& r) {
  return db_exec(db,
                 "INSERT INTO moderation(target, operator, action, reason, until, relay, event_id, updated_at) "
                 "VALUES (?1,?2,?3,?4,?5,?6,?7,?8) "
                 "ON CONFLICT(target, operator) DO UPDATE SET "
                 "action=excluded.action, reason=excluded.reason, until=excluded.until, "
                 "relay=excluded.relay, event_id=excluded.event_id, updated_at=excluded.updated_at",
                 r.target, r.operator_key, r.action, r.reason, r.until, r.relay, r.event_id, r.updated_at);
}

// Checks the kind and the content before making a row, so a list that cannot be read is an error
// here and does not overwrite a stored one.
Result<StatusListRow> status_list_from_event(const Event& ev) {
  if (ev.kind != kKindStatusList)
    return errf("kind {} — не status-лист (ожидается {})", ev.kind, kKindStatusList);
  auto parsed = parse_json(ev.content);
  if (!parsed) return errf("контент: {}", parsed.error());
  const Json& c = *parsed;
  StatusListRow s;
  s.revoked = join_texts(json_string_list(member(c, "revoked")), ",");
  s.bits = json_member_trimmed(c, "bits");
  if (!s.bits.empty()) {
    // Length 1 reads one byte; the decoder caps inflation, so a bomb costs little.
    TW_CHECK(decode_status_bits(s.bits, 1));
  } else if (member(c, "revoked") == nullptr) {
    return err("status-лист: нет ни bits, ни revoked");
  }
  // A missing, non-integer, zero or negative length falls back to 131072.
  auto len = json_whole_i64(member(c, "length"));
  s.length = (len && *len > 0) ? *len : 131072;
  s.issuer = ascii_lower(ev.pubkey);
  s.event_id = ev.id;
  s.created_at = static_cast<int64_t>(ev.created_at);
  s.updated_at = rfc3339_now();
  return s;
}

// False means the stored list is as new or newer and was kept, which is not an error. With a
// stored created_at of 200, an incoming 200 is ignored and 201 replaces the row.
Result<bool> store_status_list(Db& db, const StatusListRow& s) {
  {
    TW_TRY(Stmt st, db.prepare("SELECT created_at FROM status_lists WHERE issuer = ?1"));
    st.bind(1, s.issuer);
    TW_TRY(bool row, st.step());
    if (row && st.i64(0) >= s.created_at) return false;
  }
  TW_CHECK(db_exec(db,
                   "INSERT INTO status_lists(issuer, revoked, bits, length, event_id, created_at, updated_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                   "ON CONFLICT(issuer) DO UPDATE SET revoked = ?2, bits = ?3, length = ?4, "
                   "event_id = ?5, created_at = ?6, updated_at = ?7",
                   s.issuer, s.revoked, s.bits, s.length, s.event_id, s.created_at, s.updated_at));
  return true;
}

// Removes the cards that came from this relay and whose author is not in the given set. An empty
// set therefore removes every card of that relay, so pass it only when that is intended.
Result<uint64_t> prune_relay_cards(Db& db, const std::string& relay, const std::set<std::string>& authors) {
  std::vector<std::string> gone;
  {
    // Keys are collected first and deleted after the loop, so the table is not changed while this
    // query is still stepping through it.
    TW_TRY(Stmt st, db.prepare("SELECT pubkey FROM profiles WHERE relay = ?1"));
    st.bind(1, relay);
    while (true) {
      TW_TRY(bool row, st.step());
      if (!row) break;
      std::string pk = st.text(0);
      if (!authors.count(pk)) gone.push_back(std::move(pk));
    }
  }
  uint64_t n = 0;
  for (const auto& pk : gone) {
    // Each card is deleted in a call of its own, so an error midway leaves the earlier removals in
    // place. Passing the relay again spares a card that has since been rewritten from another one.
    TW_TRY(bool gone_now, delete_directory_card(db, pk, &relay));
    if (gone_now) ++n;
  }
  return n;
}

uint64_t count_profiles(Db& db) {
  auto st = db.prepare("SELECT COUNT(*) FROM profiles");
  if (!st) return 0;
  auto row = st->step();
  if (!row || !*row) return 0;
  int64_t n = st->i64(0);
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

}  // namespace tw
