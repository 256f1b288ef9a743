/*
 * Turns a SearchQuery into SQL over SQLite's full-text index and reads the rows back as hits that
 * can be written as JSON. The text becomes a match expression, which is run with AND between the
 * terms and, if that finds nothing, once more with OR. One pass builds the statement together with
 * its parameter list, binds both and the TopK cut, reads the page, and then adds moderation notes
 * and qualifications with two follow-up queries. The readers take columns by position, so they
 * must change together with the SELECT lists. A single `now` is handed down through a pass, so its
 * expiry tests agree with each other.
 */
#include "cards/search.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <set>

#include "cards/qualifications.hpp"
#include "cards/text.hpp"
#include "db/topk.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw {
namespace {

// The four extra signs keep names such as "c++", "c#" and "node.js" in one term. A double quote is
// not accepted, so a term cannot close the quotes that build_fts_match puts around it.
bool is_term_char(UChar32 c) {
  if (c == '#' || c == '+' || c == '-' || c == '.') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  int8_t t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-letter Cyrillic word
  // of four bytes counts as 2.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Lenient column readers: a value that is not a number reads as zero.
double real_or_zero(const Stmt& row, int col) {
  // SQLite keeps a type per value, not per column, so a whole number stored as an integer has to
  // be accepted here too.
  int t = sqlite3_column_type(row.raw(), col);
  return (t == SQLITE_FLOAT || t == SQLITE_INTEGER) ? row.f64(col) : 0.0;
}

int64_t int_or_zero(const Stmt& row, int col) {
  return sqlite3_column_type(row.raw(), col) == SQLITE_INTEGER ? row.i64(col) : 0;
}

bool is_newcomer(int64_t rating_count, int64_t first_seen_at, int64_t now) {
  if (rating_count != 0) return false;
  // This is now minus first_seen_at written as an addition. INT64_MIN has no positive counterpart
  // and negating it would overflow, so INT64_MAX takes its place.
  int64_t age = sat_add(now, first_seen_at == INT64_MIN ? INT64_MAX : -first_seen_at);
  // Both ends count: an age of 86400 or 604800 seconds is inside the window, 50000 is too young.
  // The SQL in build_directory_statement repeats this test for the ranking, so the two must stay
  // equal.
  return age >= kNewcomerWindowStart && age <= kNewcomerWindowEnd;
}

// Rows of (target, operator, action, reason, until, relay, event_id), grouped by target.
Status read_moderation_rows(Stmt& st, ModerationByTarget& out) {
  while (true) {
    TW_TRY(bool row, st.step());
    if (!row) return {};
    ModerationEntry m;
    m.operator_key = st.text(1);
    m.action = st.text(2);
    m.reason = st.text(3);
    m.until = st.i64(4);
    m.relay = st.text(5);
    m.event_id = st.text(6);
    // A target seen for the first time gets an empty list here; later rows for it are appended,
    // which keeps the database's order.
    out[st.text(0)].push_back(std::move(m));
  }
}

// The active notes about the given cards, each card's in the order the database returns them.
Result<ModerationByTarget> load_moderation_notes(Db& db, int64_t now, const std::vector<SearchHit>& hits) {
  ModerationByTarget out;
  std::string marks;
  // Makes one mark per hit, "?,?,?" for three. SQLite numbers a plain ? one above the highest
  // number so far, and ?1 is already used for the time, so the keys start at 2.
  for (std::size_t i = 0; i < hits.size(); ++i) marks += i ? ",?" : "?";
  TW_TRY(Stmt st, db.prepare("SELECT target, operator, action, reason, until, relay, event_id FROM moderation "
                             "WHERE action IN ('warn','throttle','mute','block') AND (until = 0 OR until > ?1) "
                             "AND target IN (" +
                             marks + ")"));
  st.bind(1, now);
  int idx = 2;
  for (const auto& h : hits) st.bind(idx++, h.pubkey);
  TW_CHECK(read_moderation_rows(st, out));
  return out;
}

}  // namespace

// Uses the same action list and expiry test as load_moderation_notes but no restriction on the
// target. A change to one condition belongs in both, or the two would disagree on what is in
// force.
Result<ModerationByTarget> moderation_entries(Db& db, int64_t now) {
  ModerationByTarget out;
  TW_TRY(Stmt st, db.prepare("SELECT target, operator, action, reason, until, relay, event_id FROM moderation\n"
                             "             WHERE action IN ('warn','throttle','mute','block') AND (until = 0 OR until > ?1)"));
  st.bind(1, now);
  TW_CHECK(read_moderation_rows(st, out));
  return out;
}

OJson to_json(const ModerationEntry& m) {
  OJson o = OJson::object();
  o["operator"] = m.operator_key;
  o["action"] = m.action;
  o["reason"] = m.reason;
  o["until"] = m.until;
  // A relay URL can carry a name and password in front of the host, so it goes through
  // hide_url_userinfo before it is put in the answer.
  o["relay"] = hide_url_userinfo(m.relay);
  o["eventId"] = m.event_id;
  return o;
}

OJson to_json(const QualificationView& q) {
  OJson o = OJson::object();
  o["eventId"] = q.event_id;
  o["subject"] = q.subject;
  o["issuer"] = q.issuer;
  o["issuerName"] = q.issuer_name;
  o["issuerDomain"] = q.issuer_domain;
  o["qtype"] = q.qtype;
  o["title"] = q.title;
  o["tags"] = q.tags;
  o["issuedAt"] = q.issued_at;
  o["validUntil"] = q.valid_until;
  o["expired"] = q.expired;
  o["trusted"] = q.trusted;
  o["relay"] = hide_url_userinfo(q.relay);
  return o;
}

OJson to_json(const SearchHit& h) {
  OJson o = OJson::object();
  o["pubkey"] = h.pubkey;
  o["npub"] = h.npub;
  // An absent value is written as null, so the key is present in the object either way.
  o["did"] = h.did ? OJson(*h.did) : OJson(nullptr);
  o["headline"] = h.headline;
  o["about"] = h.about;
  o["roles"] = h.roles;
  o["skills"] = h.skills;
  o["location"] = h.location;
  o["remote"] = h.remote;
  o["salary"] = h.salary;
  o["createdAt"] = h.created_at;
  o["relay"] = hide_url_userinfo(h.relay);
  o["eventId"] = h.event_id;
  o["verified"] = h.verified;
  // Starting from an explicit array makes a card without notes give [] instead of null.
  OJson mods = OJson::array();
  for (const auto& m : h.moderation) mods.push_back(to_json(m));
  o["moderation"] = std::move(mods);
  o["rank"] = h.rank;
  o["pictureRef"] = h.picture_ref ? OJson(*h.picture_ref) : OJson(nullptr);
  o["matchMode"] = h.match_mode;
  OJson quals = OJson::array();
  for (const auto& q : h.qualifications) quals.push_back(to_json(q));
  o["qualifications"] = std::move(quals);
  o["side"] = h.side;
  o["rating"] = h.rating;
  o["ratingCount"] = h.rating_count;
  o["quality"] = h.quality;
  o["newcomer"] = h.newcomer;
  return o;
}

// Splits the text into runs of term characters and quotes each kept term, so words like "or" and
// signs like "+" are plain text to FTS5 and not syntax. "Senior C++ dev." becomes "senior" AND
// "c++" AND "dev"*. An empty result means there is nothing to match, and callers then leave the
// text condition out.
std::string build_fts_match(std::string_view text) {
  std::vector<std::string> terms;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  int32_t n = static_cast<int32_t>(text.size());
  std::string run;
  auto flush = [&] {
    // Dashes and dots are cut from the ends only: "-node.js." gives "node.js". A run made of
    // nothing else leaves t empty, and the length test below drops it.
    std::size_t b = run.find_first_not_of("-.");
    std::string t;
    if (b != std::string::npos) {
      std::size_t e = run.find_last_not_of("-.");
      t = run.substr(b, e - b + 1);
    }
    // Cleared before the early return, otherwise a dropped short run would be glued to the front
    // of the next term.
    run.clear();
    // Counts characters, not bytes, so a single Cyrillic letter of two bytes is dropped just like
    // a single Latin one.
    if (count_chars(t) < 2) return;
    terms.push_back(fold_yo(lower_text(t)));
  };
  for (int32_t i = 0; i < n;) {
    int32_t start = i;
    UChar32 c;
    // Moves i past one whole character and sets c negative for malformed UTF-8, which then works
    // as a separator.
    U8_NEXT(p, i, n, c);
    if (c >= 0 && is_term_char(c)) {
      run.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else {
      flush();
    }
  }
  // The last run has no separator after it, so it is flushed here.
  flush();
  if (terms.empty()) return {};
  std::string m;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i) m += " AND ";
    m += '"';
    m += terms[i];
    m += '"';
    // The star makes the last term a prefix, so a word still being typed finds results: "dev"*
    // also matches "developer".
    if (i + 1 == terms.size()) m += '*';
  }
  return m;
}

Result<std::vector<SearchHit>> search_directory(Db& db, const SearchQuery& q) {
  // The clock is read once here, so the full and the partial pass compare against the same moment.
  return search_directory_at(db, q, unix_now());
}

Result<std::vector<SearchHit>> run_directory_query(Db& db, const std::string& m, const SearchQuery& q,
                                                   const std::string& mode) {
  return run_directory_query_at(db, m, q, mode, unix_now());
}

Result<std::vector<SearchHit>> search_directory_at(Db& db, const SearchQuery& q, int64_t now) {
  const std::string m = build_fts_match(q.query);
  TW_TRY(auto hits, run_directory_query_at(db, m, q, "full", now));
  // An empty expression has no terms to loosen, so an empty page is final in that case.
  if (!hits.empty() || m.empty()) return hits;
  std::string any;
  for (std::size_t i = 0; i < m.size();) {
    // Terms contain no spaces, so " AND " can only be a separator put in by build_fts_match. "go"
    // AND "rust"* becomes "go" OR "rust"*, with the prefix star kept.
    if (m.compare(i, 5, " AND ") == 0) {
      any += " OR ";
      i += 5;
    } else {
      any += m[i++];
    }
  }
  return run_directory_query_at(db, any, q, "partial", now);
}

// Reads column 15 of the main SELECT, the card's side. NULL or a value that is not text counts as
// "worker".
std::string row_side_or_worker(const Stmt& row) {
  if (sqlite3_column_type(row.raw(), 15) == SQLITE_TEXT) return row.text(15);
  return "worker";
}

// Column numbers 0 to 20 follow the SELECT list of build_directory_statement. A failure reported
// by the column_ readers ends the whole pass, while the rating, first-seen and quality columns
// fall back to zero through the lenient readers.
Result<SearchHit> search_hit_from_row(const Stmt& row, const ModerationByTarget& notes, const std::string& mode,
                                      int64_t now) {
  SearchHit h;
  TW_TRY(h.pubkey, column_text(row, 0));
  TW_TRY(h.npub, column_text(row, 1));
  if (!row.is_null(2)) {
    TW_TRY(std::string did, column_text(row, 2));
    h.did = std::move(did);
  }
  TW_TRY(h.headline, column_text(row, 3));
  TW_TRY(h.about, column_text(row, 4));
  TW_TRY(std::string roles, column_text(row, 5));
  h.roles = split_list_column(roles);
  TW_TRY(std::string skills, column_text(row, 6));
  h.skills = split_list_column(skills);
  TW_TRY(h.location, column_text(row, 7));
  TW_TRY(int64_t remote, column_int(row, 8));
  h.remote = remote != 0;
  TW_TRY(h.salary, column_text(row, 9));
  TW_TRY(h.created_at, column_int(row, 10));
  TW_TRY(h.relay, column_text(row, 11));
  TW_TRY(h.event_id, column_text(row, 12));
  TW_TRY(int64_t verified, column_int(row, 13));
  h.verified = verified != 0;
  TW_TRY(std::string picture, column_text(row, 14));
  // An empty picture column leaves picture_ref unset, which to_json writes as null.
  if (!picture.empty()) h.picture_ref = std::move(picture);
  h.side = row_side_or_worker(row);
  h.rating = real_or_zero(row, 16);
  h.rating_count = int_or_zero(row, 17);
  const int64_t first_seen = int_or_zero(row, 18);
  h.quality = real_or_zero(row, 19);
  TW_TRY(h.rank, column_real(row, 20));
  h.match_mode = mode;
  h.newcomer = is_newcomer(h.rating_count, first_seen, now);
  // The main query passes an empty map here and fills the notes in later, once it knows which
  // cards were found.
  if (auto it = notes.find(h.pubkey); it != notes.end()) h.moderation = it->second;
  return h;
}

void bind_directory_params(Stmt& st, const std::vector<SqlValue>& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite counts parameters from 1, so element 0 of the list goes to parameter 1.
    int idx = static_cast<int>(i + 1);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>)
            st.bind(idx, nullptr);
          else
            st.bind(idx, v);
        },
        params[i]);
  }
}

QualificationView qualification_view_from_row(const Stmt& st, int64_t now, const std::set<std::string>& trusted) {
  QualificationView v;
  v.event_id = st.text(0);
  v.subject = st.text(1);
  v.issuer = st.text(2);
  v.issuer_name = st.text(3);
  v.issuer_domain = st.text(4);
  v.qtype = st.text(5);
  v.title = st.text(6);
  v.tags = split_list_column(st.text(7));
  v.issued_at = st.i64(8);
  v.valid_until = st.i64(9);
  v.relay = st.text(10);
  // Zero means no end date. The end moment itself is already expired: with now = 100, a
  // valid_until of 100 is expired and 101 is not.
  v.expired = v.valid_until > 0 && v.valid_until <= now;
  v.trusted = trusted.count(ascii_lower(v.issuer)) > 0;  // keys are hex
  return v;
}

Status attach_qualifications(Db& db, std::vector<SearchHit>& hits, int64_t now) {
  if (hits.empty()) return ok_status();
  TW_TRY(std::set<std::string> trusted, trusted_issuer_keys(db));
  std::map<std::string, std::vector<QualificationView>> by_subject;
  {
    std::string marks;
    for (std::size_t i = 0; i < hits.size(); ++i) marks += i ? ",?" : "?";
    // The comparison in ORDER BY yields 1 or 0, so descending order puts the qualifications still
    // valid first and the newest first within each half.
    TW_TRY(Stmt st, db.prepare(std::string("SELECT ") + kQualificationViewColumns +
                               "\n"
                               "FROM qualifications\n"
                               "WHERE subject IN (" +
                               marks +
                               ")\n"
                               "ORDER BY (valid_until = 0 OR valid_until > ?) DESC, issued_at DESC"));
    int idx = 1;
    for (const auto& h : hits) st.bind(idx++, h.pubkey);
    // The time is bound last because its mark stands after the IN list; idx is then the number of
    // hits plus one.
    st.bind(idx, now);
    while (true) {
      TW_TRY(bool row, st.step());
      if (!row) break;
      QualificationView v = qualification_view_from_row(st, now, trusted);
      auto& group = by_subject[v.subject];
      // Rows of different cards come mixed, so the limit is applied per subject while reading.
      // Because of the sort, the twelve kept are the best ones and later rows are dropped.
      if (group.size() < kQualificationsPerHit) group.push_back(std::move(v));
    }
  }
  for (auto& h : hits)
    if (auto it = by_subject.find(h.pubkey); it != by_subject.end()) h.qualifications = it->second;
  return ok_status();
}

// Builds the text and the parameter list side by side. Binding goes by position, so a new "?"
// needs its emplace_back at the same point in the order, or the values after it shift to the wrong
// places.
DirectoryStatement build_directory_statement(const std::string& m, const SearchQuery& q, int64_t now) {
  // Filters and ranking read the narrow profile_rank row (alias r) and the wide card row is read
  // only for what reaches the page; the table order is fixed (CROSS JOIN) so that the cut runs
  // before the card row is looked up. One author is looked up by key in profiles itself.
  const std::string k = q.pubkey ? "p" : "r";
  // A newcomer's term is 0.6 and the rating adds up to 0.5. A rating of 4.0 gives 0.4 and a full
  // 5.0 gives 0.5, so a newcomer with rating 0 still ranks above both. The time is written into
  // the text as a number because the expression is used twice, in the SELECT list and in tw_topk.
  const std::string quality = fmt::format(
      "(CASE WHEN {0}.rating_count = 0 AND ({1} - {0}.first_seen_at) BETWEEN {2} AND {3} THEN {4} ELSE 0 END + "
      "{5} * ({0}.rating / 5.0))",
      k, now, kNewcomerWindowStart, kNewcomerWindowEnd, "0.6", "0.5");
  std::string sql = fmt::format(
      "SELECT p.pubkey, p.npub, p.did, p.headline, p.about, p.roles, p.skills, p.location, p.remote,\n"
      "       p.salary, p.created_at, p.relay, p.event_id, p.verified, p.picture, p.side,\n"
      "       {0}.rating, {0}.rating_count, {0}.first_seen_at, {1} AS quality,",
      k, quality);
  DirectoryStatement ds;
  std::vector<SqlValue>& params = ds.params;
  if (q.pubkey) {
    // Without a match expression a constant 0.0 stands in for bm25, which keeps rank at column 20.
    // The WHERE 1=1 lets the conditions below start with AND in both forms.
    sql += m.empty() ? " 0.0 AS rank FROM profiles p WHERE 1=1"
                     : " bm25(profiles_fts) AS rank FROM profiles_fts JOIN profiles p ON p.rowid = profiles_fts.rowid "
                       "WHERE profiles_fts MATCH ?";
  } else {
    sql += m.empty() ? " 0.0 AS rank FROM profile_rank r CROSS JOIN profiles p ON p.rowid = r.id WHERE 1=1"
                     : " bm25(profiles_fts) AS rank FROM profiles_fts CROSS JOIN profile_rank r ON r.id = "
                       "profiles_fts.rowid CROSS JOIN profiles p ON p.rowid = r.id WHERE profiles_fts MATCH ?";
  }
  // The MATCH mark is the first one in the text, so its value must be the first parameter.
  if (!m.empty()) params.emplace_back(m);
  // One author: looked up by key before anything else.
  if (q.pubkey) {
    sql += " AND p.pubkey = ?";
    params.emplace_back(lower_text(*q.pubkey));
  }
  // The filters, then the cut: a row that passes them all and whose quality can still reach
  // the page goes on to bm25 and the sort; tw_topk must see only rows that pass the filters,
  // so all of them stand before it inside one CASE.
  sql += " AND CASE WHEN 1";
  // A lookup of one author leaves this filter out, so a hidden card can still be found by its key,
  // along with its notes in force.
  if (!q.pubkey) {
    // Hidden cards by their rowids: whole-number probes instead of key comparisons per match.
    sql += " AND r.id NOT IN (SELECT hp.rowid FROM search_hidden h JOIN profiles hp ON hp.pubkey = h.pubkey "
           "WHERE h.until = 0 OR h.until > ?)";
    params.emplace_back(now);
  }
  if (q.side) {
    std::string side = trim_text(*q.side);
    // A blank side and the word "any" both mean no filter on it.
    if (!side.empty() && side != "any") {
      sql += " AND " + k + ".side = ?";
      params.emplace_back(side);
    }
  }
  if (q.remote_only) sql += " AND " + k + ".remote = 1";
  if (std::string loc = trim_text(q.location); !loc.empty()) {
    sql += " AND " + k + ".location LIKE ?";
    params.emplace_back("%" + loc + "%");
  }
  if (q.pubkey) {
    sql += " AND p.pubkey = ?";
    params.emplace_back(lower_text(*q.pubkey));
  }
  const std::string qm = q.qualification ? build_fts_match(*q.qualification) : std::string();
  // All the conditions sit in one EXISTS, so a single qualification has to meet them together. A
  // card with one trusted and another, untrusted but matching, qualification does not pass when
  // both are asked for.
  if (q.qualified_only || q.trusted_issuers_only || !qm.empty()) {
    sql += " AND EXISTS (SELECT 1 FROM qualifications q\n"
           "       WHERE q.subject = " + k + ".pubkey AND q.status = 'active'\n"
           "       AND (q.valid_until = 0 OR q.valid_until > ?)";
    params.emplace_back(now);
    if (q.trusted_issuers_only) sql += " AND q.issuer IN (SELECT pubkey FROM trusted_issuers)";
    if (!qm.empty()) {
      sql += " AND q.rowid IN (SELECT rowid FROM qualifications_fts\n"
             "       WHERE qualifications_fts MATCH ?)";
      params.emplace_back(qm);
    }
    sql += ")";
  }
  // A limit of 1000 is cut to 200, while 50 stays 50. The same number sizes the TopK cut and the
  // LIMIT.
  ds.page = std::min<uint64_t>(q.limit, kSearchHitCap);
  sql += " THEN tw_topk(?, " + quality + ") ELSE 0 END";
  // Taken before the placeholder is added: with three parameters so far the cut is number 4. The
  // null pushed next holds that place, so the LIMIT value lands on its own mark.
  ds.topk_param = static_cast<int>(params.size() + 1);
  params.emplace_back(nullptr);
  // bm25 gives smaller values to better matches, hence the ascending rank. Without text the rank
  // is constant and is left out of the sort.
  sql += m.empty() ? " ORDER BY quality DESC, " + k + ".created_at DESC LIMIT ?"
                   : " ORDER BY quality DESC, rank, " + k + ".created_at DESC LIMIT ?";
  params.emplace_back(static_cast<int64_t>(ds.page));
  ds.sql = std::move(sql);
  return ds;
}

Result<std::vector<SearchHit>> run_directory_query_at(Db& db, const std::string& m, const SearchQuery& q,
                                                      const std::string& mode, int64_t now) {
  static const ModerationByTarget kNoNotes;
  DirectoryStatement ds = build_directory_statement(m, q, now);
  // The statement receives this object's address, so it is declared outside the block and outlives
  // the statement.
  TopK cut(ds.page);

  std::vector<SearchHit> hits;
  {
    TW_TRY(Stmt st, db.prepare(ds.sql));
    int expected = sqlite3_bind_parameter_count(st.raw());
    // SQLite reads an unbound parameter as NULL without an error, so a mismatch between text and
    // list would quietly change the results. It is turned into an error here.
    if (expected != static_cast<int>(ds.params.size()))
      return errf("Wrong number of parameters passed to query. Got {}, needed {}", ds.params.size(), expected);
    bind_directory_params(st, ds.params);
    // Has to follow the general binding, which puts NULL in this place.
    bind_topk(st, ds.topk_param, &cut);
    while (true) {
      TW_TRY(bool row, st.step());
      if (!row) break;
      TW_TRY(SearchHit h, search_hit_from_row(st, kNoNotes, mode, now));
      hits.push_back(std::move(h));
    }
  }
  if (hits.empty()) return hits;

  // Moderation notes are read for the cards found only: the same notes per card as reading
  // every active note, without a row per moderated card of the whole index.
  {
    TW_TRY(ModerationByTarget notes, load_moderation_notes(db, now, hits));
    // The list is moved out of the map, which relies on a key occurring once among the hits; a
    // second hit with the same key would get an empty list.
    for (auto& h : hits)
      if (auto it = notes.find(h.pubkey); it != notes.end()) h.moderation = std::move(it->second);
  }

  TW_CHECK(attach_qualifications(db, hits, now));
  return hits;
}

}  // namespace tw
