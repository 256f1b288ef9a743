/*
 * Turns qualification events into index rows, one per issuer and slot. Storing an event parses it
 * into a record, removes the row already held under the same issuer and slot, then inserts the new
 * row and its full-text twin under one rowid; a revoked event stops after the removal. The slot
 * comes from the event's d tag or is derived from subject, type and title, so a repeated title
 * lands on its earlier row. Public keys are lower-cased on the way in, and lookups rely on that.
 */
#include "cards/qualifications.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "cards/text.hpp"
#include "util/time.hpp"

namespace tw {
namespace {

// Compared with text already trimmed and lower-cased, so entries must be lower-case. The error
// text in parse_qualification_event repeats this list by hand and has to change with it.
constexpr const char* kQualTypes[] = {"education", "certificate", "license", "skill", "award"};

// Letters of any script count, as do number signs that are not plain digits, such as a superscript
// two; an underscore does not and ends up as a dash in the slug.
bool is_alnum_cp(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  int8_t t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

}  // namespace

// The pointer leads into `tags`, so it is good only while that list lives unchanged.
const std::vector<std::string>* first_tag(const Tags& tags, std::string_view name) {
  for (const auto& t : tags)
    if (!t.empty() && t[0] == name) return &t;
  return nullptr;
}

// Example: subject "ab", type "skill" and title "C++ / Go 2" give "ab:skill:c-go-2": each run of
// other characters shrinks to one dash.
std::string qualification_slot(std::string_view subject, std::string_view qtype, std::string_view title) {
  std::string t = trim_text(title);
  std::string slug;
  const auto* p = reinterpret_cast<const uint8_t*>(t.data());
  int32_t n = static_cast<int32_t>(t.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    // Moves i past the whole sequence and gives a negative c for ill-formed UTF-8, which then acts
    // as a separator.
    U8_NEXT(p, i, n, c);
    if (c >= 0 && is_alnum_cp(c)) {
      char buf[8];
      int32_t len = 0;
      UBool bad = false;
      U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 8, c, bad);
      (void)bad;
      slug += lower_text(std::string_view(buf, static_cast<std::size_t>(len)));
    } else if (!slug.empty() && slug.back() != '-') {
      // Reached only when the slug has text and does not already end in a dash, so leading
      // separators vanish and runs collapse.
      slug.push_back('-');
    }
  }
  auto strip = [](std::string& s) {
    std::size_t b = s.find_first_not_of('-');
    if (b == std::string::npos) {
      s.clear();
      return;
    }
    std::size_t e = s.find_last_not_of('-');
    s = s.substr(b, e - b + 1);
  };
  strip(slug);
  // A title such as "!!!" leaves nothing, so such titles of one subject and type share the slot
  // ending in "qual".
  if (slug.empty()) slug = "qual";
  // Cut to 64 characters (code points).
  {
    const auto* q = reinterpret_cast<const uint8_t*>(slug.data());
    int32_t m = static_cast<int32_t>(slug.size());
    int32_t i = 0, count = 0;
    while (i < m && count < 64) {
      U8_FWD_1(q, i, m);
      ++count;
    }
    // i stands on a code point boundary, so the cut never splits a letter: 70 two-byte Cyrillic
    // letters are cut at byte 128. The cut may expose a dash at the end, hence the second trim.
    if (i < m) {
      slug.resize(static_cast<std::size_t>(i));
      while (!slug.empty() && slug.back() == '-') slug.pop_back();
    }
  }
  return std::string(subject) + ":" + std::string(qtype) + ":" + slug;
}

Result<QualificationRecord> parse_qualification_event(const Event& ev) {
  if (ev.kind != kKindQualification)
    return errf("kind {} — не квалификация (ожидается {})", ev.kind, kKindQualification);
  QualificationRecord r;
  const auto* p = first_tag(ev.tags, "p");
  if (p == nullptr || p->size() < 2 || !is_hex64((*p)[1])) return err("нет тега p с ключом получателя");
  r.subject = ascii_lower((*p)[1]);
  auto parsed = parse_json(ev.content);
  if (!parsed) return errf("контент: {}", parsed.error());
  const Json& c = *parsed;
  const bool obj = c.is_object();
  // Gives null for content that is valid JSON but no object, so callers handle one kind of
  // absence.
  auto member = [&](const char* k) -> const Json* {
    if (!obj) return nullptr;
    auto it = c.find(k);
    return it == c.end() ? nullptr : &*it;
  };
  std::string qtype;
  // A string type in the content wins even when it is unknown: "diploma" is refused although a t
  // tag says "skill".
  if (const Json* t = member("type"); t && t->is_string()) {
    qtype = lower_text(trim_text(t->get_ref<const std::string&>()));
  } else if (const auto* tt = first_tag(ev.tags, "t"); tt && tt->size() >= 2) {
    qtype = lower_text(trim_text((*tt)[1]));
  }
  if (std::find(std::begin(kQualTypes), std::end(kQualTypes), qtype) == std::end(kQualTypes))
    return err("тип должен быть одним из: education, certificate, license, skill, award");
  r.qtype = qtype;
  r.title = json_member_trimmed(c, "title");
  if (r.title.empty()) return err("в контенте нет title");
  if (const Json* is = member("issuer"); is && is->is_object()) {
    r.issuer_name = json_member_trimmed(*is, "name");
    r.issuer_domain = lower_text(json_member_trimmed(*is, "domain"));
  }
  r.issued_at = json_whole_i64(member("issued_at")).value_or(static_cast<int64_t>(ev.created_at));
  if (auto vu = json_whole_i64(member("valid_until"))) {
    r.valid_until = *vu;
  } else {
    r.valid_until = 0;
    // The first expiration or expires tag decides and the search stops there: "soon" in it gives 0
    // even if a later tag holds a number.
    for (const auto& t : ev.tags) {
      if (t.empty() || (t[0] != "expiration" && t[0] != "expires")) continue;
      if (t.size() >= 2) r.valid_until = parse_i64_decimal(trim_text(t[1])).value_or(0);
      break;
    }
  }
  if (const Json* s = member("status"); s && s->is_string())
    r.status = lower_text(trim_text(s->get_ref<const std::string&>()));
  else
    r.status = "active";
  r.tags = json_string_list(member("tags"));
  for (const auto& t : ev.tags) {
    if (t.size() < 2 || t[0] != "t") continue;
    std::string v = lower_text(trim_text(t[1]));
    // A t tag may carry the type itself, which is not repeated among the tags; the content's own
    // list is not filtered this way.
    if (!v.empty() && v != r.qtype) r.tags.push_back(std::move(v));
  }
  // std::unique drops only neighbouring equals, so the sort has to come first.
  std::sort(r.tags.begin(), r.tags.end());
  r.tags.erase(std::unique(r.tags.begin(), r.tags.end()), r.tags.end());
  const auto* d = first_tag(ev.tags, "d");
  std::string dv = (d && d->size() >= 2) ? trim_text((*d)[1]) : std::string();
  // A d tag that is blank after trimming counts as absent.
  r.slot = dv.empty() ? qualification_slot(r.subject, r.qtype, r.title) : dv;
  r.event_id = ev.id;
  r.issuer = ascii_lower(ev.pubkey);
  return r;
}

Result<std::set<std::string>> trusted_issuer_keys(Db& db) {
  std::set<std::string> keys;
  TW_TRY(Stmt st, db.prepare("SELECT pubkey FROM trusted_issuers"));
  while (true) {
    // A failed step returns the error, so callers do not get a partial set.
    TW_TRY(bool row, st.step());
    if (!row) break;
    keys.insert(st.text(0));
  }
  return keys;
}

bool qualification_slot_known(Db& db, std::string_view issuer, std::string_view slot) {
  auto st = db.prepare("SELECT 1 FROM qualifications WHERE issuer = ?1 AND slot = ?2");
  if (!st) return false;
  st->bind_all(ascii_lower(issuer), slot);
  auto row = st->step();
  return row && *row;
}

Result<bool> store_qualification(Db& db, const Event& ev, const std::string& relay) {
  TW_CHECK(verify_event(ev));
  return store_qualification_checked(db, ev, relay);
}

Result<bool> store_qualification_checked(Db& db, const Event& ev, const std::string& relay) {
  TW_TRY(QualificationRecord r, parse_qualification_event(ev));
  const std::string issuer = ascii_lower(ev.pubkey);
  bool deleted = false;
  {
    // The rowid is the only link to the full-text row, so it is read before either row is deleted.
    TW_TRY(Stmt st, db.prepare("SELECT rowid FROM qualifications WHERE issuer = ?1 AND slot = ?2"));
    st.bind_all(issuer, r.slot);
    TW_TRY(bool row, st.step());
    if (row) {
      int64_t rowid = st.i64(0);
      TW_CHECK(db_exec(db, "DELETE FROM qualifications_fts WHERE rowid = ?1", rowid));
      TW_CHECK(db_exec(db, "DELETE FROM qualifications WHERE rowid = ?1", rowid));
      deleted = true;
    }
  }
  // The old row is already gone here, so the result is true only if there was one to remove.
  if (r.status == "revoked") return deleted;
  TW_CHECK(db_exec(db,
                   "INSERT INTO qualifications(event_id, slot, subject, issuer, issuer_name, issuer_domain, qtype, "
                   "title, tags, issued_at, valid_until, status, relay, raw, updated_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 'active', ?12, ?13, ?14)",
                   ev.id, r.slot, r.subject, issuer, r.issuer_name, r.issuer_domain, r.qtype, r.title,
                   join_texts(r.tags, ","), r.issued_at, r.valid_until, relay, event_to_json(ev), rfc3339_now()));
  // Must be read before the next insert on this connection, which would change it.
  const int64_t rowid = db.last_insert_rowid();
  // Only the search row holds folded text and space-separated tags; the main row keeps the parsed
  // spelling and joins tags with commas.
  TW_CHECK(db_exec(db,
                   "INSERT INTO qualifications_fts(rowid, subject, issuer, issuer_name, qtype, title, tags) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                   rowid, r.subject, issuer, fold_yo(r.issuer_name), r.qtype, fold_yo(r.title),
                   fold_yo(join_texts(r.tags, " "))));
  return true;
}

}  // namespace tw
