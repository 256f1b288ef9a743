// The directory search as its ranking reads: one statement that ranks every match by quality,
// bm25 and age, stepped as is. Tests and the benchmark compare search_directory with it.
#pragma once
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cards/qualifications.hpp"
#include "cards/search.hpp"
#include "cards/text.hpp"

namespace twtest {

// The main statement of one pass and its parameters.
inline std::pair<std::string, std::vector<tw::SqlValue>> reference_statement(const std::string& m,
                                                                           const tw::SearchQuery& q, int64_t now) {
  using namespace tw;
  // An unrated card first seen within the newcomer window gets 0.6, and the rating adds up to 0.5.
  // A rating of 4.0 alone gives 0.4, so a newcomer stands above even a full 5.0. The weights are
  // passed as strings to appear in the SQL exactly as written.
  const std::string quality = fmt::format(
      "(CASE WHEN p.rating_count = 0 AND ({} - p.first_seen_at) BETWEEN {} AND {} THEN {} ELSE 0 END + {} * "
      "(p.rating / 5.0))",
      now, kNewcomerWindowStart, kNewcomerWindowEnd, "0.6", "0.5");
  std::string sql =
      "SELECT p.pubkey, p.npub, p.did, p.headline, p.about, p.roles, p.skills, p.location, p.remote,\n"
      "       p.salary, p.created_at, p.relay, p.event_id, p.verified, p.picture, p.side,\n"
      "       p.rating, p.rating_count, p.first_seen_at, " +
      quality + " AS quality,";
  // Placeholders are bound by position, so each clause that adds a "?" must push its value right
  // then, in the same order as in the text.
  std::vector<SqlValue> params;
  if (!m.empty()) {
    sql += " bm25(profiles_fts) AS rank FROM profiles_fts JOIN profiles p ON p.rowid = profiles_fts.rowid "
           "WHERE profiles_fts MATCH ?";
    params.emplace_back(m);
  } else {
    // Without search words there is no bm25, so a constant keeps the columns the same. "1=1" lets
    // every later filter begin with AND.
    sql += " 0.0 AS rank FROM profiles p WHERE 1=1";
  }
  // Asking for one card by its key skips the hidden list, so a hidden card can still be looked up
  // directly. An until of 0 hides without end.
  if (!q.pubkey) {
    sql += " AND p.pubkey NOT IN (SELECT pubkey FROM search_hidden WHERE until = 0 OR until > ?)";
    params.emplace_back(now);
  }
  if (q.side) {
    std::string side = trim_text(*q.side);
    if (!side.empty() && side != "any") {
      sql += " AND p.side = ?";
      params.emplace_back(side);
    }
  }
  if (q.remote_only) sql += " AND p.remote = 1";
  if (std::string loc = trim_text(q.location); !loc.empty()) {
    sql += " AND p.location LIKE ?";
    params.emplace_back("%" + loc + "%");
  }
  if (q.pubkey) {
    sql += " AND p.pubkey = ?";
    params.emplace_back(lower_text(*q.pubkey));
  }
  const std::string qm = q.qualification ? build_fts_match(*q.qualification) : std::string();
  // All conditions sit in one EXISTS, so a single qualification must meet them together. A trusted
  // one on another subject plus a matching one from an untrusted issuer do not add up to a hit.
  if (q.qualified_only || q.trusted_issuers_only || !qm.empty()) {
    sql += " AND EXISTS (SELECT 1 FROM qualifications q\n"
           "       WHERE q.subject = p.pubkey AND q.status = 'active'\n"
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
  // SQLite's bm25 is smaller for better matches, so rank sorts ascending while quality and age
  // sort descending.
  sql += m.empty() ? " ORDER BY quality DESC, p.created_at DESC LIMIT ?"
                   : " ORDER BY quality DESC, rank, p.created_at DESC LIMIT ?";
  // The cap is applied while the limit is still unsigned. Cast first, a huge limit could turn
  // negative, which SQLite takes as no limit.
  params.emplace_back(static_cast<int64_t>(std::min<uint64_t>(q.limit, kSearchHitCap)));
  return {sql, params};
}

inline void bind_values(tw::Stmt& st, const std::vector<tw::SqlValue>& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers its parameters from 1.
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

inline tw::Result<std::vector<tw::SearchHit>> reference_pass(tw::Db& db, const std::string& m,
                                                             const tw::SearchQuery& q, const std::string& mode,
                                                             int64_t now) {
  using namespace tw;
  ModerationByTarget notes;
  {
    // Loads every moderation note still in force before the search runs, grouped by target, so
    // each hit can be given its notes as its row is read. Entries with the action "clear" are left
    // out.
    TW_TRY(Stmt st, db.prepare("SELECT target, operator, action, reason, until, relay, event_id FROM moderation "
                               "WHERE action IN ('warn','throttle','mute','block') AND (until = 0 OR until > ?1)"));
    st.bind(1, now);
    while (true) {
      TW_TRY(bool row, st.step());
      if (!row) break;
      notes[st.text(0)].push_back(
          ModerationEntry{st.text(1), st.text(2), st.text(3), st.i64(4), st.text(5), st.text(6)});
    }
  }
  auto [sql, params] = reference_statement(m, q, now);
  std::vector<SearchHit> hits;
  {
    TW_TRY(Stmt st, db.prepare(sql));
    bind_values(st, params);
    while (true) {
      TW_TRY(bool row, st.step());
      if (!row) break;
      TW_TRY(SearchHit h, search_hit_from_row(st, notes, mode, now));
      hits.push_back(std::move(h));
    }
  }
  // An empty result returns early. Otherwise qualifications are added to the finished list, after
  // the braces above have closed the search statement.
  if (hits.empty()) return hits;
  TW_CHECK(attach_qualifications(db, hits, now));
  return hits;
}

// Both passes: every term, then any term when the first found nothing.
inline tw::Result<std::vector<tw::SearchHit>> reference_search(tw::Db& db, const tw::SearchQuery& q, int64_t now) {
  const std::string m = tw::build_fts_match(q.query);
  TW_TRY(auto hits, reference_pass(db, m, q, "full", now));
  // An empty match means the query had no words and the first pass listed cards by filters alone,
  // so there is nothing to loosen.
  if (!hits.empty() || m.empty()) return hits;
  std::string any;
  // Turns "a AND b" into "a OR b" by copying the text and swapping each joining word. Hits from
  // this second pass are marked "partial".
  for (std::size_t i = 0; i < m.size();) {
    if (m.compare(i, 5, " AND ") == 0) {
      any += " OR ";
      i += 5;
    } else {
      any += m[i++];
    }
  }
  return reference_pass(db, any, q, "partial", now);
}

}  // namespace twtest
