// The user's own ratings by commit and reveal: a salted commitment goes out first (kind 30084),
// the mark itself (kind 30083) once its reveal time has come. Pending marks and their salts stay
// in rating_pending until every write relay serves the reveal: a reveal some relay serves and
// another does not is kept signed in rating_reveal_sent and sent again to the others.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/event.hpp"
#include "crypto/keys.hpp"
#include "db/access.hpp"
#include "db/db.hpp"
#include "relay/publish.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

inline constexpr uint64_t kRatingRevealKind = 30083;
inline constexpr uint64_t kRatingCommitKind = 30084;
inline constexpr int64_t kRatingDefaultDelay = 172800;  // 48 hours
inline constexpr int64_t kRatingMaxDelay = 2592000;     // 30 days
inline constexpr const char* kRatingClientTag = "tarnwick-node 0.19.2";

inline constexpr const char* kErrRatingRange = "оценка: нужно 1..5";
inline constexpr const char* kErrRatingSubject = "subject: нужен 64-символьный hex";
inline constexpr const char* kErrRatingSelf = "нельзя оценить самого себя";
inline constexpr const char* kErrRevealRefused = "ни один релей не принял раскрытие";

// One pending own rating as listed (no salt).
struct PendingRating {
  std::string subject;
  std::string orderRef;
  std::string commit;
  double rating = 0;
  std::string note;
  int64_t revealAfter = 0;
  int64_t createdAt = 0;
};
OJson to_json(const PendingRating& p);
OJson to_json(const std::vector<PendingRating>& ps);

// A row of rating_pending as the reveal reads it.
struct PendingRow {
  std::string subject;
  std::string order_ref;
  std::string commitment;
  std::string salt;
  double rating = 0;
  std::string note;
  int64_t reveal_after = 0;
  int64_t created_at = 0;
};

// What the rating operations use of one signed publish.
struct RatingPublish {
  Event event;
  OJson relays = OJson::array();  // RelayPublishResult records, in relay order
  OJson pow;                      // the PowInfo record
  uint64_t published_count = 0;
  // The same answers with the relays' whole URLs; publishOk only where the relay serves the event.
  std::vector<RelayPublishResult> results;
  // Each relay that did not publish the event, and the ahead_warnings lines.
  std::vector<std::string> warnings;
  // Own versions dated too far ahead of the clock to follow (the event is dated by the clock).
  std::vector<std::string> ahead_warnings;
};

// Signs, mines and publishes one event of the node (no proof-of-work cache, adaptive retry on),
// taking the database for its own steps only.
using RatingPublisher = std::function<Result<RatingPublish>(DbAccess& db, const std::filesystem::path& data_dir,
                                                            const KeyPair& keys, uint64_t kind, const Tags& tags,
                                                            const std::string& content,
                                                            std::optional<uint32_t> pow_bits)>;
// Sends a signed reveal again to those of `urls` that are write relays now; results (publishOk only
// where the relay serves it) for those, in `urls` order; none for a URL no longer listed.
using RatingResend = std::function<Result<std::vector<RelayPublishResult>>(
    DbAccess& db, const KeyPair& keys, const Event& ev, const std::vector<std::string>& urls)>;
// Takes a signed event of the node into the index as if a relay had sent it (relay "local").
using RatingIngest = std::function<Result<bool>(Db& db, const Event& ev)>;

struct RatingRoads {
  RatingPublisher publish;
  RatingIngest ingest_commit;
  RatingIngest ingest_reveal;
  RatingResend resend;
  std::function<void(Db& db, int64_t now)> recompute;  // outcome unused
};

struct RatingCommitResult {
  std::string eventId;
  std::string subject;
  std::string commit;
  int64_t revealAfter = 0;
  std::string summary;
  OJson relays = OJson::array();
  OJson pow;
  // Each relay that did not publish the commitment (beside one that did), and the aheadWarnings lines.
  std::vector<std::string> warnings;
  // Own versions dated too far ahead of the clock to follow.
  std::vector<std::string> aheadWarnings;
};
OJson to_json(const RatingCommitResult& r);

struct RatingRevealResult {
  uint64_t revealed = 0;
  uint64_t waiting = 0;
  std::vector<std::string> eventIds;
  std::string summary;
  uint64_t failed = 0;  // due reveals not published (no relay took them, or the publish failed)
  // Reveals some relay serves but a listed write relay does not yet: they stay pending for it.
  uint64_t incomplete = 0;
  uint64_t resent = 0;  // reveals sent again to relays that did not serve them before
  // One line per relay that does not serve a reveal (with its answer) or was left out, and the
  // lines of aheadWarnings.
  std::vector<std::string> warnings;
  // Own versions dated too far ahead of the clock to follow.
  std::vector<std::string> aheadWarnings;
};
OJson to_json(const RatingRevealResult& r);

// 16 bytes from the secure random source as 32 lowercase hex characters.
std::string new_rating_salt();
// "%Y-%m-%d %H:%M UTC"; outside years 1..9999 the decimal seconds.
std::string format_reveal_time(int64_t secs);
// 1 <= rating <= 5, else "оценка: нужно 1..5" (NaN included).
Status check_rating_value(double rating);
// Trimmed, lower-cased, 64 hex characters; else "subject: нужен 64-символьный hex".
Result<std::string> normalize_rating_subject(std::string_view subject);
// now + delay (default 48 h); clamped to 0..30 days when publishing, saturating otherwise.
int64_t rating_reveal_after(int64_t now, std::optional<int64_t> delay, bool publish);

// The four tags of both kinds.
Tags rating_event_tags(const std::string& subject);
// Compact contents, members sorted by name.
std::string rating_commit_content(const std::string& commitment, const std::string& note, const std::string& order,
                                  int64_t reveal_after, const std::string& subject);
std::string rating_reveal_content(const PendingRow& row);

// "SELECT ... FROM rating_pending" in table order.
Result<std::vector<PendingRow>> read_pending_rows(Db& db);
// Upsert keyed by (subject, order_ref).
Status store_pending_rating(Db& db, const PendingRow& row);
// A reveal some relay serves and others do not yet: the signed event and those relays' URLs.
struct SentReveal {
  Event event;
  std::vector<std::string> relays;
};
Result<std::optional<SentReveal>> read_sent_reveal(Db& db, const PendingRow& row);
// Newest first, without salts.
Result<std::vector<PendingRating>> list_pending_ratings(Db& db);

// Publishing through the node's signed publisher (no proof-of-work cache, adaptive retry on),
// ingest with the relay text "local", and the aggregate recomputed after reveals.
RatingRoads default_rating_roads();

// The operations: the input checks, the key, then the work below. The DbAccess forms take the
// database for each step (the reads, the records after each publish), never while the relays answer.
Result<RatingCommitResult> create_rating_commit(Db& db, const std::filesystem::path& data_dir,
                                                std::string_view password, std::string_view subject, double rating,
                                                const std::string& note, const std::string& order, bool publish,
                                                std::optional<uint32_t> pow_bits, std::optional<int64_t> delay,
                                                const RatingRoads& roads);
Result<RatingCommitResult> create_rating_commit(DbAccess& db, const std::filesystem::path& data_dir,
                                                std::string_view password, std::string_view subject, double rating,
                                                const std::string& note, const std::string& order, bool publish,
                                                std::optional<uint32_t> pow_bits, std::optional<int64_t> delay,
                                                const RatingRoads& roads);
// Publishes every reveal whose time has come; the key is opened only when one is due.
Result<RatingRevealResult> reveal_due_ratings(Db& db, const std::filesystem::path& data_dir, std::string_view password,
                                              int64_t now, std::optional<uint32_t> pow_bits, const RatingRoads& roads);
Result<RatingRevealResult> reveal_due_ratings(DbAccess& db, const std::filesystem::path& data_dir,
                                              std::string_view password, int64_t now,
                                              std::optional<uint32_t> pow_bits, const RatingRoads& roads);

// Everything after the password check: the self-rating check, the commitment, the publish or the
// local signature, the local ingest and the pending row. `subject` is already normalised.
Result<RatingCommitResult> commit_rating_with_key(DbAccess& db, const std::filesystem::path& data_dir, const KeyPair& keys,
                                                  const std::string& subject, double rating, const std::string& note,
                                                  const std::string& order, bool publish,
                                                  std::optional<uint32_t> pow_bits, std::optional<int64_t> delay,
                                                  int64_t now, const RatingRoads& roads);

// Publishes the due reveals of `rows` one after another.
Result<RatingRevealResult> reveal_rows_with_key(DbAccess& db, const std::filesystem::path& data_dir, const KeyPair& keys,
                                                const std::vector<PendingRow>& due, uint64_t waiting, int64_t now,
                                                std::optional<uint32_t> pow_bits, const RatingRoads& roads);

// The no-work answer of a reveal run (nothing due); none when something is due.
std::optional<RatingRevealResult> reveal_nothing_due(const std::vector<PendingRow>& rows, int64_t now,
                                                     std::vector<PendingRow>& due, uint64_t& waiting);

}  // namespace tw
