/*
 * Takes rating commits and reveals into the index and turns the stored ratings into stars per
 * subject. A commit stores a hash first; the later reveal is hashed the same way and marked
 * verified if it matches. Scoring runs in two passes: load_all_ratings scores each subject without
 * looking at who rated it, then those scores decide how much each rater's verified ratings weigh
 * in the final aggregate. Age and a fixed prior temper both passes. Keys are stored lower-case, so
 * queries by subject or rater must use lower-case text.
 */
#include "cards/ratings.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "cards/text.hpp"
#include "db/meta.hpp"
#include "db/transaction.hpp"
#include "util/encoding.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw {
namespace {

// 15552000 seconds are 180 days: a rating that old weighs 0.5, one of 360 days 0.25.
constexpr double kHalfLifeSecs = 15552000.0;
constexpr double kPriorSum = 17.5;  // five ratings of 3.5
// The weight the prior carries in the average; kPriorSum must stay this number times 3.5, or
// subjects with few ratings drift towards another value.
constexpr double kPriorCount = 5.0;

double decay(int64_t now, int64_t created_at) {
  // Converted to double before subtracting, so extreme timestamps cannot overflow int64. A rating
  // dated in the future gets age 0 and thus weight 1, not more.
  double age = std::max<double>(static_cast<double>(now) - static_cast<double>(created_at), 0.0);
  return std::pow(2.0, -age / kHalfLifeSecs);
}

std::string str_member(const Json& obj, const char* key) { return json_member_trimmed(obj, key); }

// For figures that are only displayed: a failed prepare or step reads as 0 instead of failing the
// caller.
uint64_t count_or_zero(Db& db, const char* sql, const std::string& arg) {
  auto st = db.prepare(sql);
  if (!st) return 0;
  st->bind(1, arg);
  auto row = st->step();
  if (!row || !*row) return 0;
  int64_t n = st->i64(0);
  // A negative value would turn into a huge number in the unsigned cast.
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

// Rater factors by rater text, memoised for one aggregation run.
class RaterFactors {
 public:
  RaterFactors(const SubjectScores& s, Db& db, int64_t now) : scores_(s), db_(db), now_(now) {}
  // rater_weight runs a query on each call, so a rater who rated many subjects is looked up once
  // per run.
  double get(const std::string& rater) {
    auto it = cache_.find(rater);
    if (it != cache_.end()) return it->second;
    double w = rater_weight(scores_, rater, db_, now_);
    cache_.emplace(rater, w);
    return w;
  }

 private:
  // Held by reference: the scores and the database must outlive this object, and scores changed
  // midway would not reach factors already cached.
  const SubjectScores& scores_;
  Db& db_;
  int64_t now_;
  std::map<std::string, double> cache_;
};

struct RawRating {
  std::string rater;
  double rating;
  int64_t created_at;
  bool verified;
};

// Rows are summed in rater order (unique within a subject), so the result does not
// depend on the order the database returns them in.
SubjectRating aggregate_rows(std::vector<RawRating> rows, RaterFactors& factors, int64_t now) {
  SubjectRating out;
  // Without rows the result is 0 stars and count 0, not the prior's 3.5, so callers can tell an
  // unrated subject.
  if (rows.empty()) return out;
  std::sort(rows.begin(), rows.end(), [](const RawRating& a, const RawRating& b) { return a.rater < b.rater; });
  double sum = 0.0, wsum = 0.0;
  for (const auto& r : rows) {
    // An unverified rating gets a flat 0.1; the rater's own standing matters only for verified
    // ones.
    double factor = r.verified ? factors.get(r.rater) : 0.1;
    double w = decay(now, r.created_at) * factor;
    sum += w * r.rating;
    wsum += w;
  }
  // One fresh 5-star rating at full weight gives (5 + 17.5) / (1 + 5) = 3.75, so a single vote
  // moves the result only a little from 3.5.
  out.stars = (sum + kPriorSum) / (wsum + kPriorCount);
  // Counts rows, not weights: old and unverified ratings add a full one each.
  out.count = rows.size();
  return out;
}

}  // namespace

OJson to_json(const RatingRow& r) {
  OJson o = OJson::object();
  o["eventId"] = r.event_id;
  o["subject"] = r.subject;
  o["rater"] = r.rater;
  o["rating"] = r.rating;
  o["note"] = r.note;
  o["orderRef"] = r.order_ref;
  o["createdAt"] = r.created_at;
  // The row keeps the relay text as stored; it is passed through hide_url_userinfo only on its way
  // into JSON.
  o["relay"] = hide_url_userinfo(r.relay);
  o["verified"] = r.verified;
  o["weight"] = r.weight;
  return o;
}

OJson to_json(const RatingSummary& s) {
  OJson o = OJson::object();
  o["stars"] = s.stars;
  o["count"] = s.count;
  o["quality"] = s.quality;
  o["newcomer"] = s.newcomer;
  o["verified"] = s.verified;
  o["pending"] = s.pending;
  return o;
}

// Example: salt "s", order "o1", subject "ab" and rating 4 hash the text "s|o1|ab|4.0". Committing
// and revealing sides must build exactly this text, down to the single decimal, or the reveal
// stays unverified.
std::string rating_commitment(std::string_view salt, std::string_view order, std::string_view subject,
                              double rating) {
  char num[64];
  // glibc rounds exact ties to even, so 4.25 gives "4.2".
  std::snprintf(num, sizeof num, "%.1f", rating);
  std::string text;
  text.append(salt).append("|").append(order).append("|").append(subject).append("|").append(num);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  return hex_encode(ByteView(md, len));
}

std::optional<std::string> first_tag_value(const Tags& tags, std::string_view letter) {
  for (const auto& t : tags) {
    if (t.empty() || t[0] != letter) continue;
    // The first tag with this name settles the matter: ["p"] followed by ["p", "ab"] gives none.
    if (t.size() < 2) return std::nullopt;
    return t[1];
  }
  return std::nullopt;
}

Result<std::string> check_subject_p_tag(const Tags& tags) {
  auto v = first_tag_value(tags, "p");
  // The d tag is tried only when p is missing or has no value; a p value that is not a 64-digit
  // hex key is refused without looking at d.
  if (!v) v = first_tag_value(tags, "d");
  if (!v) return err("нет тега p с ключом исполнителя");
  std::string s = lower_text(*v);
  if (!is_hex64(s)) return err("нет тега p с ключом исполнителя");
  return s;
}

Result<bool> ingest_rating_commit(Db& db, const Event& ev, const std::string& relay) {
  TW_CHECK(verify_event(ev));
  return ingest_rating_commit_checked(db, ev, relay);
}

Result<bool> ingest_rating_commit_checked(Db& db, const Event& ev, const std::string& relay) {
  if (ev.kind != kKindRatingCommit) return errf("ожидался kind {}", kKindRatingCommit);
  TW_TRY(std::string subject, check_subject_p_tag(ev.tags));
  auto parsed = parse_json(ev.content);
  if (!parsed) return errf("контент: {}", parsed.error());
  const Json& c = *parsed;
  // Lower-cased because the reveal compares it as text with the lower-case output of
  // rating_commitment.
  std::string commit = lower_text(str_member(c, "commit"));
  if (!is_hex64(commit)) return err("commit: нужен hex sha256");
  std::string order = str_member(c, "order");
  int64_t reveal_after = 0;
  {
    auto it = c.find("revealAfter");
    // The second spelling is read only if the first is absent. A value that is not a whole number
    // becomes 0, which sets no waiting time.
    if (it == c.end()) it = c.find("reveal_after");
    if (it != c.end()) reveal_after = json_whole_i64(&*it).value_or(0);
  }
  const std::string rater = lower_text(ev.pubkey);
  // Both sides are lower-cased by now, so a difference in letter case cannot hide a self-rating.
  if (rater == subject) return err("нельзя оценивать самого себя");
  {
    TW_TRY(Stmt st,
           db.prepare("SELECT event_id FROM rating_commits WHERE rater = ?1 AND subject = ?2 AND order_ref = ?3"));
    st.bind_all(rater, subject, order);
    TW_TRY(bool row, st.step());
    // The same event delivered again leaves the stored relay and update time alone.
    if (row && st.text(0) == ev.id) return false;
  }
  // Keeps one commit per rater, subject and order, an empty order being a key like any other. The
  // ON CONFLICT clause needs a unique index on exactly these three columns.
  TW_CHECK(db_exec(db,
                   "INSERT INTO rating_commits(event_id, rater, subject, order_ref, commitment, reveal_after, "
                   "created_at, relay, updated_at)\n"
                   "         VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)\n"
                   "         ON CONFLICT(rater, subject, order_ref) DO UPDATE SET\n"
                   "           event_id=excluded.event_id, commitment=excluded.commitment, "
                   "reveal_after=excluded.reveal_after,\n"
                   "           created_at=excluded.created_at, relay=excluded.relay, updated_at=excluded.updated_at",
                   ev.id, rater, subject, order, commit, reveal_after, static_cast<int64_t>(ev.created_at), relay,
                   rfc3339_now()));
  return true;
}

Result<bool> ingest_rating_reveal(Db& db, const Event& ev, const std::string& relay) {
  TW_CHECK(verify_event(ev));
  return ingest_rating_reveal_checked(db, ev, relay);
}

Result<bool> ingest_rating_reveal_checked(Db& db, const Event& ev, const std::string& relay) {
  if (ev.kind != kKindRatingReveal) return errf("ожидался kind {}", kKindRatingReveal);
  TW_TRY(std::string subject, check_subject_p_tag(ev.tags));
  auto parsed = parse_json(ev.content);
  if (!parsed) return errf("контент: {}", parsed.error());
  const Json& c = *parsed;
  if (!c.is_object()) return err("rating: нужно число 1..5");
  auto rit = c.find("rating");
  if (rit == c.end() || !rit->is_number()) return err("rating: нужно число 1..5");
  const double rating = rit->get<double>();
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(rating >= 1.0 && rating <= 5.0)) return err("rating: нужно 1..5");
  const std::string note = str_member(c, "note");
  const std::string order = str_member(c, "order");
  const std::string salt = str_member(c, "salt");
  const std::string rater = lower_text(ev.pubkey);
  if (rater == subject) return err("нельзя оценивать самого себя");
  const int64_t created_at = static_cast<int64_t>(ev.created_at);

  bool have_commit = false;
  std::string commitment;
  int64_t reveal_after = 0;
  {
    TW_TRY(Stmt st, db.prepare("SELECT commitment, reveal_after FROM rating_commits\n"
                               "             WHERE rater = ?1 AND subject = ?2 AND order_ref = ?3"));
    st.bind_all(rater, subject, order);
    TW_TRY(bool row, st.step());
    if (row) {
      have_commit = true;
      commitment = st.text(0);
      reveal_after = st.i64(1);
    }
  }
  // All of these must hold: a commit for the same order, a salt, an equal hash, and a reveal dated
  // no earlier than reveal_after (1000 against 1000 passes). A reveal that fails is still stored,
  // but counts with weight 0.1.
  const bool verified = have_commit && !salt.empty() &&
                        rating_commitment(salt, order, subject, rating) == commitment && created_at >= reveal_after;
  // Filled whenever a commit exists, even if the hash did not match; only `verified` tells whether
  // it did.
  std::string commit_id;
  if (have_commit) {
    TW_TRY(Stmt st,
           db.prepare("SELECT event_id FROM rating_commits WHERE rater = ?1 AND subject = ?2 AND order_ref = ?3"));
    st.bind_all(rater, subject, order);
    TW_TRY(bool row, st.step());
    if (row) commit_id = st.text(0);
  }
  {
    TW_TRY(Stmt st, db.prepare("SELECT created_at, event_id FROM ratings WHERE subject = ?1 AND rater = ?2"));
    st.bind_all(subject, rater);
    TW_TRY(bool row, st.step());
    if (row) {
      const int64_t stored_at = st.i64(0);
      const std::string stored_id = st.text(1);
      // A reveal can arrive before its commit and be stored unverified. When the same event comes
      // again after the commit, this raises the flag and links the commit; it does not lower a
      // flag already set.
      if (stored_id == ev.id) {
        if (verified && !commit_id.empty())
          TW_CHECK(db_exec(db,
                           "UPDATE ratings SET verified = 1, commit_id = ?1\n"
                           "                     WHERE event_id = ?2 AND verified = 0",
                           commit_id, ev.id));
        return false;
      }
      // Only a strictly older reveal is dropped: with 100 stored, one dated 99 is ignored, while a
      // different event also dated 100 replaces the row.
      if (stored_at > created_at) return false;
    }
  }
  // The key here is subject and rater without the order, so a rater has one current rating per
  // subject and a reveal for another order replaces it.
  TW_CHECK(db_exec(db,
                   "INSERT INTO ratings(event_id, subject, rater, rating, note, order_ref, created_at, relay, "
                   "updated_at, commit_id, verified)\n"
                   "         VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)\n"
                   "         ON CONFLICT(subject, rater) DO UPDATE SET\n"
                   "           event_id=excluded.event_id, rating=excluded.rating, note=excluded.note,\n"
                   "           order_ref=excluded.order_ref, created_at=excluded.created_at, relay=excluded.relay,\n"
                   "           updated_at=excluded.updated_at, commit_id=excluded.commit_id, "
                   "verified=excluded.verified",
                   ev.id, subject, rater, rating, note, order, created_at, relay, rfc3339_now(), commit_id,
                   static_cast<int64_t>(verified ? 1 : 0)));
  return true;
}

// First pass. Rater factors are derived from these very scores, so using them here would be
// circular; verified ratings count 1.0 and others 0.1 before decay. Subjects without ratings are
// absent from the map.
Result<SubjectScores> load_all_ratings(Db& db, int64_t now) {
  struct Acc {
    double sum = 0, wsum = 0;
    uint64_t n = 0;
  };
  std::map<std::string, Acc> acc;
  TW_TRY(Stmt st, db.prepare("SELECT subject, rating, created_at, verified FROM ratings"));
  while (true) {
    TW_TRY(bool row, st.step());
    if (!row) break;
    double w = decay(now, st.i64(2)) * (st.i64(3) != 0 ? 1.0 : 0.1);
    Acc& a = acc[st.text(0)];
    a.sum += w * st.f64(1);
    a.wsum += w;
    ++a.n;
  }
  SubjectScores out;
  for (const auto& [subject, a] : acc) out[subject] = SubjectScore{(a.sum + kPriorSum) / (a.wsum + kPriorCount), a.n};
  return out;
}

// A rater's weight is how well they are rated as a subject: a score of 4.0 gives 0.8. Someone
// nobody has rated gets 0.1, and an active mute or block gives 0.05 whatever the score.
double rater_weight(const SubjectScores& scores, const std::string& rater, Db& db, int64_t now) {
  {
    // An `until` of 0 marks a measure without an end; otherwise it applies while `until` lies
    // after now.
    auto st = db.prepare("SELECT COUNT(*) FROM moderation WHERE target = ?1 AND action IN ('mute','block')\n"
                         "           AND (until = 0 OR until > ?2)");
    if (st) {
      st->bind(1, rater).bind(2, now);
      auto row = st->step();
      if (row && *row && st->i64(0) > 0) return 0.05;
    }
  }
  if (scores.empty()) return 0.1;
  auto it = scores.find(rater);
  if (it != scores.end()) return std::min(1.0, std::max(0.1, it->second.score / 5.0));
  return 0.1;
}

Result<SubjectRating> aggregate_subject_rating(Db& db, const std::string& subject, int64_t now) {
  // The whole table is scored even for one subject, because its raters' weights depend on the
  // ratings they received themselves.
  TW_TRY(SubjectScores scores, load_all_ratings(db, now));
  std::vector<RawRating> rows;
  {
    TW_TRY(Stmt st, db.prepare("SELECT rater, rating, created_at, verified FROM ratings WHERE subject = ?1"));
    // Lower-cased to match the stored form; a mixed-case key would find no rows.
    st.bind(1, lower_text(subject));
    while (true) {
      TW_TRY(bool row, st.step());
      if (!row) break;
      rows.push_back(RawRating{st.text(0), st.f64(1), st.i64(2), st.i64(3) != 0});
    }
  }
  RaterFactors factors(scores, db, now);
  return aggregate_rows(rows, factors, now);
}

// Gives each subject what aggregate_subject_rating would, but reads the table twice in total
// instead of once or more per subject. Both reads finish before the transaction opens, so the
// write lock is held for the updates and any rater lookups not yet cached.
Result<uint64_t> recompute_profile_rating(Db& db, int64_t now) {
  // One pass over the table: every subject is aggregated from the same rows and rater
  // factors that a per-subject aggregation would read.
  TW_TRY(SubjectScores scores, load_all_ratings(db, now));
  std::map<std::string, std::vector<RawRating>> by_subject;
  {
    TW_TRY(Stmt st, db.prepare("SELECT subject, rater, rating, created_at, verified FROM ratings ORDER BY subject"));
    while (true) {
      TW_TRY(bool row, st.step());
      if (!row) break;
      by_subject[st.text(0)].push_back(RawRating{st.text(1), st.f64(2), st.i64(3), st.i64(4) != 0});
    }
  }
  RaterFactors factors(scores, db, now);
  static const std::vector<RawRating> kNone;
  // The cards' figures are rewritten in one transaction: one commit, and no reader sees half of them.
  return immediate_transaction(db, [&]() -> Result<uint64_t> {
    uint64_t n = 0;
    TW_TRY(Stmt up, db.prepare("UPDATE profiles SET rating = ?1, rating_count = ?2 WHERE pubkey = ?3"));
    for (const auto& [subject, _] : scores) {
      const std::string key = lower_text(subject);
      // Scores and rows come from separate queries, so a subject may be missing from the second;
      // it is then written as 0 stars and count 0.
      auto it = by_subject.find(key);
      SubjectRating r = aggregate_rows(it == by_subject.end() ? kNone : it->second, factors, now);
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      up.reset();
      up.bind(1, r.stars).bind(2, static_cast<int64_t>(r.count)).bind(3, key);
      TW_CHECK(up.run());
      // Counts rated subjects, including those without a profile row, for which the update changes
      // nothing.
      ++n;
    }
    return n;
  });
}

// Gives the newest 500 ratings at most. An empty subject text behaves like no subject and lists
// everyone's.
Result<std::vector<RatingRow>> list_ratings(Db& db, const std::optional<std::string>& subject) {
  const int64_t now = unix_now();
  TW_TRY(SubjectScores scores, load_all_ratings(db, now));
  const std::string filter = subject ? lower_text(*subject) : std::string();
  TW_TRY(Stmt st, db.prepare("SELECT event_id, subject, rater, rating, note, order_ref, created_at, relay, verified\n"
                             "             FROM ratings WHERE (?1 = '' OR subject = ?1) ORDER BY created_at DESC "
                             "LIMIT 500"));
  st.bind(1, filter);
  RaterFactors factors(scores, db, now);
  std::vector<RatingRow> out;
  while (true) {
    TW_TRY(bool row, st.step());
    if (!row) break;
    RatingRow r;
    r.event_id = st.text(0);
    r.subject = st.text(1);
    r.rater = st.text(2);
    r.rating = st.f64(3);
    r.note = st.text(4);
    r.order_ref = st.text(5);
    r.created_at = st.i64(6);
    r.relay = st.text(7);
    r.verified = st.i64(8) != 0;
    // Same formula as in aggregate_rows; change both together, or the listed weights stop matching
    // those behind the stars.
    r.weight = decay(now, r.created_at) * (r.verified ? factors.get(r.rater) : 0.1);
    out.push_back(std::move(r));
  }
  return out;
}

RankingParams read_ranking_params(Db& db) {
  RankingParams p;
  {
    std::string v = trim_text(meta_get(db, "ranking_newcomer_boost").value_or(""));
    // strtod also reads words such as "inf" and hexadecimal forms; the character check shuts them
    // out beforehand.
    bool plain = !v.empty() && v.find_first_not_of("0123456789+-.eE") == std::string::npos;
    if (plain) {
      char* end = nullptr;
      double d = std::strtod(v.c_str(), &end);
      // The end check refuses leftovers as in "1.5-2", and isfinite refuses overflow as in
      // "1e999"; both keep the default. A readable "5" is clamped to 2.0.
      if (end == v.c_str() + v.size() && std::isfinite(d)) p.newcomer_boost = std::clamp(d, 0.0, 2.0);
    }
  }
  // The setting is in days, the fallback and the result in seconds. Clamping comes before
  // multiplying, so a huge setting cannot overflow: "400" gives 365 * 86400 = 31536000, and "-3"
  // gives 0.
  auto days = [&](const char* key, int64_t fallback) {
    auto d = parse_i64_decimal(trim_text(meta_get(db, key).value_or("")));
    if (!d) return fallback;
    return std::clamp<int64_t>(*d, 0, 365) * 86400;
  };
  p.cooling_secs = days("ranking_cooling_days", 86400);
  p.window_secs = days("ranking_window_days", 604800);
  return p;
}

Result<int64_t> card_first_seen(Db& db, const std::string& pubkey) {
  TW_TRY(Stmt st, db.prepare("SELECT first_seen_at FROM profiles WHERE pubkey = ?1"));
  st.bind(1, pubkey);
  TW_TRY(bool row, st.step());
  // A NULL first_seen_at reads as 0 as well. Measured from 0, a card's age is the whole Unix time,
  // far beyond the widest window of 365 days, so it does not pass for a newcomer.
  return row && !st.is_null(0) ? st.i64(0) : int64_t{0};
}

Result<RatingSummary> summarize_rating(Db& db, const std::string& subject, int64_t first_seen_at, int64_t now) {
  TW_TRY(SubjectRating agg, aggregate_subject_rating(db, subject, now));
  RatingSummary s;
  s.stars = agg.stars;
  s.count = agg.count;
  const std::string key = lower_text(subject);
  // Unlike the aggregate above, whose error is returned, these two counts fall back to 0 on
  // failure.
  s.verified = count_or_zero(db, "SELECT COUNT(*) FROM ratings WHERE subject = ?1 AND verified = 1", key);
  s.pending = count_or_zero(db, "SELECT COUNT(*) FROM rating_pending WHERE subject = ?1", key);
  const RankingParams params = read_ranking_params(db);
  // Stars fill at most half of the scale: 4 stars give 0.4 and 5 would give 0.5. With the default
  // boost an unrated newcomer gets 0.6 and so stands above any rated card by this figure.
  s.quality = s.stars / 5.0 * 0.5;
  // INT64_MIN has no positive counterpart, so negating it would overflow; INT64_MAX stands in for
  // it.
  const int64_t age = sat_add(now, first_seen_at == INT64_MIN ? INT64_MAX : -first_seen_at);
  // Both ends are inclusive: with the defaults, an unrated card qualifies from exactly one day to
  // exactly seven days after it was first seen. If the window is set shorter than the cooling
  // time, no card qualifies.
  s.newcomer = s.count == 0 && age >= params.cooling_secs && age <= params.window_secs;
  if (s.newcomer) s.quality += params.newcomer_boost;
  return s;
}

}  // namespace tw
