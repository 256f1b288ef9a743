// Directory search over the local index: a full pass requiring every term, then a
// partial pass accepting any term, ranked by quality, bm25 and age.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

inline constexpr int64_t kNewcomerWindowStart = 86400;
inline constexpr int64_t kNewcomerWindowEnd = 604800;
inline constexpr uint64_t kSearchHitCap = 200;
inline constexpr std::size_t kQualificationsPerHit = 12;

struct SearchQuery {
  std::string query;
  std::string location;
  std::optional<std::string> qualification;
  std::optional<std::string> pubkey;
  std::optional<std::string> side;
  uint64_t limit = 50;
  bool remote_only = false;
  bool qualified_only = false;
  bool trusted_issuers_only = false;
};

struct ModerationEntry {
  std::string operator_key;
  std::string action;
  std::string reason;
  int64_t until = 0;
  std::string relay;
  std::string event_id;
};

struct QualificationView {
  std::string event_id;
  std::string subject;
  std::string issuer;
  std::string issuer_name;
  std::string issuer_domain;
  std::string qtype;
  std::string title;
  std::vector<std::string> tags;
  int64_t issued_at = 0;
  int64_t valid_until = 0;
  bool expired = false;
  bool trusted = false;
  std::string relay;
};

// The columns a QualificationView is read from, in the reader's order.
inline constexpr const char* kQualificationViewColumns =
    "event_id, subject, issuer, issuer_name, issuer_domain, qtype, title, tags,\nissued_at, valid_until, relay";
// One row of those columns; `trusted` holds lower-case issuer keys.
QualificationView qualification_view_from_row(const Stmt& st, int64_t now, const std::set<std::string>& trusted);

struct SearchHit {
  std::string pubkey;
  std::string npub;
  std::optional<std::string> did;
  std::string headline;
  std::string about;
  std::vector<std::string> roles;
  std::vector<std::string> skills;
  std::string location;
  bool remote = false;
  std::string salary;
  int64_t created_at = 0;
  std::string relay;
  std::string event_id;
  bool verified = false;
  std::vector<ModerationEntry> moderation;
  double rank = 0.0;
  std::optional<std::string> picture_ref;
  std::string match_mode;
  std::vector<QualificationView> qualifications;
  std::string side;
  double rating = 0.0;
  int64_t rating_count = 0;
  double quality = 0.0;
  bool newcomer = false;
};

OJson to_json(const ModerationEntry& m);
OJson to_json(const QualificationView& q);
OJson to_json(const SearchHit& h);

using ModerationByTarget = std::map<std::string, std::vector<ModerationEntry>>;

// Every measure in force (warn, throttle, mute, block; open-ended or ending after `now`),
// by target, each list in the order of the rows.
Result<ModerationByTarget> moderation_entries(Db& db, int64_t now);

std::string build_fts_match(std::string_view text);

// Each hit's qualifications: active ones first, each group newest first, at most
// kQualificationsPerHit per card, with `trusted` from the trusted issuers.
Status attach_qualifications(Db& db, std::vector<SearchHit>& hits, int64_t now);

// The main statement of one pass: the text, its parameters in order, the parameter that
// takes the TopK cut (db/topk.hpp, sized `page`) and the page size.
struct DirectoryStatement {
  std::string sql;
  std::vector<SqlValue> params;
  int topk_param = 0;
  uint64_t page = 0;
};
DirectoryStatement build_directory_statement(const std::string& match, const SearchQuery& q, int64_t now);
void bind_directory_params(Stmt& st, const std::vector<SqlValue>& params);
Result<std::vector<SearchHit>> search_directory(Db& db, const SearchQuery& q);
Result<std::vector<SearchHit>> run_directory_query(Db& db, const std::string& match, const SearchQuery& q,
                                                   const std::string& mode);
// The same with the current time given (every comparison of one pass uses it).
Result<std::vector<SearchHit>> search_directory_at(Db& db, const SearchQuery& q, int64_t now);
Result<std::vector<SearchHit>> run_directory_query_at(Db& db, const std::string& match, const SearchQuery& q,
                                                      const std::string& mode, int64_t now);
Result<SearchHit> search_hit_from_row(const Stmt& row, const ModerationByTarget& notes, const std::string& mode,
                                      int64_t now);
std::string row_side_or_worker(const Stmt& row);

}  // namespace tw
