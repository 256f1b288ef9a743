// Rating commits and reveals taken into the index, checked against each other, and
// aggregated into the per-card rating that the search ranks by.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crypto/event.hpp"
#include "db/db.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

inline constexpr uint64_t kKindRatingReveal = 30083;
inline constexpr uint64_t kKindRatingCommit = 30084;

struct SubjectScore {
  double score = 0.0;
  uint64_t count = 0;
};
using SubjectScores = std::map<std::string, SubjectScore>;

struct RatingRow {
  std::string event_id;
  std::string subject;
  std::string rater;
  double rating = 0.0;
  std::string note;
  std::string order_ref;
  int64_t created_at = 0;
  std::string relay;
  bool verified = false;
  double weight = 0.0;
};

struct RankingParams {
  double newcomer_boost = 0.6;
  int64_t cooling_secs = 86400;
  int64_t window_secs = 604800;
};

struct RatingSummary {
  double stars = 0.0;
  uint64_t count = 0;
  double quality = 0.0;
  bool newcomer = false;
  uint64_t verified = 0;
  uint64_t pending = 0;
};

OJson to_json(const RatingRow& r);
OJson to_json(const RatingSummary& s);

// "{salt}|{order}|{subject}|{rating:.1}" hashed with SHA-256, lowercase hex.
std::string rating_commitment(std::string_view salt, std::string_view order, std::string_view subject,
                              double rating);
std::optional<std::string> first_tag_value(const Tags& tags, std::string_view letter);
Result<std::string> check_subject_p_tag(const Tags& tags);

// true when a row was written; false when nothing changed.
Result<bool> ingest_rating_commit(Db& db, const Event& ev, const std::string& relay);
Result<bool> ingest_rating_reveal(Db& db, const Event& ev, const std::string& relay);
// The same for events whose id and signature the caller has already checked.
Result<bool> ingest_rating_commit_checked(Db& db, const Event& ev, const std::string& relay);
Result<bool> ingest_rating_reveal_checked(Db& db, const Event& ev, const std::string& relay);

Result<SubjectScores> load_all_ratings(Db& db, int64_t now);
double rater_weight(const SubjectScores& scores, const std::string& rater, Db& db, int64_t now);
struct SubjectRating {
  double stars = 0.0;
  uint64_t count = 0;
};
Result<SubjectRating> aggregate_subject_rating(Db& db, const std::string& subject, int64_t now);
// Writes rating and rating_count of every rated card; the number of subjects.
Result<uint64_t> recompute_profile_rating(Db& db, int64_t now);
Result<std::vector<RatingRow>> list_ratings(Db& db, const std::optional<std::string>& subject);
RankingParams read_ranking_params(Db& db);
// first_seen_at of an indexed card; 0 for a card not in the directory.
Result<int64_t> card_first_seen(Db& db, const std::string& pubkey);
Result<RatingSummary> summarize_rating(Db& db, const std::string& subject, int64_t first_seen_at, int64_t now);

}  // namespace tw
