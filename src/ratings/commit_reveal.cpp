/*
 * Hides a rating behind a salted commitment and reveals it once its time has come. Committing
 * signs or publishes an event without the rating, then stores rating and salt in rating_pending
 * along with indexing the event. Revealing publishes rating and salt for the rows that are due and
 * deletes a row when no relay is left to serve; otherwise rating_reveal_sent keeps the signed
 * event and the remaining relays for the next run. Network and indexing steps come in through
 * RatingRoads, and database work runs in separate dba.with sections around them.
 */
#include "ratings/commit_reveal.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "actions/dating.hpp"
#include "cards/ratings.hpp"
#include "db/transaction.hpp"
#include "keystore/keystore.hpp"
#include "relay/message.hpp"
#include "util/encoding.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw {
namespace {

constexpr int64_t kYear1 = -62135596800;      // 0001-01-01T00:00:00Z
constexpr int64_t kYear9999End = 253402300799;  // 9999-12-31T23:59:59Z

OJson empty_pow() {
  OJson p = OJson::object();
  p["bits"] = 0;
  p["miningMs"] = 0;
  p["cached"] = false;
  p["attempts"] = 0;
  p["detectedBits"] = nullptr;
  p["note"] = "";
  return p;
}

// JSON has no form for NaN or infinity, so such a rating is written as null.
OJson finite_or_null(double v) { return std::isfinite(v) ? OJson(v) : OJson(nullptr); }

// Each relay's answer from the publish records (" (адрес: ответ; …)"), empty for none.
std::string reveal_answers_text(const OJson& relays) {
  std::string out;
  auto text = [](const OJson& r, const char* key) {
    auto it = r.find(key);
    return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const auto& r : relays) {
    if (!r.is_object()) continue;
    if (!out.empty()) out += "; ";
    const std::string said = text(r, "publishMessage");
    out += fmt::format("{}: {}", text(r, "url"), said.empty() ? "нет ответа" : said);
  }
  // Two answers come out as " (a: ok; b: нет ответа)"; the leading space lets the caller append
  // the text straight after its message.
  return out.empty() ? out : " (" + out + ")";
}

}  // namespace

OJson to_json(const PendingRating& p) {
  OJson o = OJson::object();
  o["subject"] = p.subject;
  o["orderRef"] = p.orderRef;
  o["commit"] = p.commit;
  o["rating"] = finite_or_null(p.rating);
  o["note"] = p.note;
  o["revealAfter"] = p.revealAfter;
  o["createdAt"] = p.createdAt;
  return o;
}

OJson to_json(const std::vector<PendingRating>& ps) {
  OJson a = OJson::array();
  for (const auto& p : ps) a.push_back(to_json(p));
  return a;
}

OJson to_json(const RatingCommitResult& r) {
  OJson o = OJson::object();
  o["eventId"] = r.eventId;
  o["subject"] = r.subject;
  o["commit"] = r.commit;
  o["revealAfter"] = r.revealAfter;
  o["summary"] = r.summary;
  o["relays"] = r.relays;
  o["pow"] = r.pow;
  o["warnings"] = r.warnings;
  o["aheadWarnings"] = r.aheadWarnings;
  return o;
}

OJson to_json(const RatingRevealResult& r) {
  OJson o = OJson::object();
  o["revealed"] = r.revealed;
  o["waiting"] = r.waiting;
  o["eventIds"] = r.eventIds;
  o["summary"] = r.summary;
  o["failed"] = r.failed;
  o["incomplete"] = r.incomplete;
  o["resent"] = r.resent;
  o["aheadWarnings"] = r.aheadWarnings;
  o["warnings"] = r.warnings;
  return o;
}

// 16 random bytes become 32 hex characters. Ratings have few plausible values, so without the salt
// a reader could try them against a published commitment and learn the rating before the reveal.
std::string new_rating_salt() {
  uint8_t b[16];
  random_bytes(b, sizeof b);
  return hex_encode(ByteView(b, sizeof b));
}

// Cuts date and minutes out of fixed positions, which holds only for four-digit years; values
// outside years 1 to 9999 are printed as the bare number. Seconds are dropped, not rounded: 59
// gives 1970-01-01 00:00 UTC.
std::string format_reveal_time(int64_t secs) {
  if (secs < kYear1 || secs > kYear9999End) return std::to_string(secs);
  std::string t = rfc3339(secs);  // "YYYY-MM-DDTHH:MM:SS+00:00"
  return t.substr(0, 10) + " " + t.substr(11, 5) + " UTC";
}

Status check_rating_value(double rating) {
  if (!(rating >= 1.0 && rating <= 5.0)) return err(kErrRatingRange);
  return ok_status();
}

// Returns the trimmed lowercase form, and later steps must use that result: the self-rating test
// compares it exactly with the key's hex, and the tags carry it as it is.
Result<std::string> normalize_rating_subject(std::string_view subject) {
  std::string s = ascii_lower(trim_ws(subject));
  if (s.size() != 64) return err(kErrRatingSubject);
  for (char c : s)
    if (!is_hex_digit(c)) return err(kErrRatingSubject);
  return s;
}

// Only a published commitment has its delay held between 0 and kRatingMaxDelay; a local one takes
// the value as given. With now 1000 and delay -50, publishing gives 1000 and local saving 950, so
// both are due at once. The sum saturates, so a huge delay cannot wrap into the past.
int64_t rating_reveal_after(int64_t now, std::optional<int64_t> delay, bool publish) {
  int64_t d = delay.value_or(kRatingDefaultDelay);
  if (publish) d = std::clamp<int64_t>(d, 0, kRatingMaxDelay);
  return sat_add(now, d);
}

// Commitment and reveal share these tags. The order is absent from them and is found only in the
// content.
Tags rating_event_tags(const std::string& subject) {
  return {{"d", subject}, {"p", subject}, {"t", "tarnwick"}, {"client", kRatingClientTag}};
}

// Neither rating nor salt may appear here, since this text can be public long before the reveal.
// Note and order are readable from the start.
std::string rating_commit_content(const std::string& commitment, const std::string& note, const std::string& order,
                                  int64_t reveal_after, const std::string& subject) {
  Json c = Json::object();
  c["commit"] = commitment;
  c["note"] = note;
  c["order"] = order;
  c["revealAfter"] = reveal_after;
  c["subject"] = subject;
  c["v"] = 1;
  return dump_compact(c);
}

// Gives a reader what is needed to recompute the commitment: salt, order, subject and rating, as
// stored in the row. Changing the form of one of them here would make the reveal disagree with its
// earlier commitment.
std::string rating_reveal_content(const PendingRow& row) {
  Json c = Json::object();
  c["commit"] = row.commitment;
  c["note"] = row.note;
  c["order"] = row.order_ref;
  c["rating"] = std::isfinite(row.rating) ? Json(row.rating) : Json(nullptr);
  c["salt"] = row.salt;
  c["subject"] = row.subject;
  c["v"] = 1;
  return dump_compact(c);
}

// Loads the rows with their salts, due or not; the split by time happens in reveal_nothing_due.
// created_at is not selected and keeps its default.
Result<std::vector<PendingRow>> read_pending_rows(Db& db) {
  TW_TRY(Stmt st,
         db.prepare("SELECT subject, order_ref, commitment, salt, rating, note, reveal_after FROM rating_pending"));
  std::vector<PendingRow> rows;
  for (;;) {
    TW_TRY(bool row, st.step());
    if (!row) break;
    PendingRow r;
    r.subject = st.text(0);
    r.order_ref = st.text(1);
    r.commitment = st.text(2);
    r.salt = st.text(3);
    r.rating = st.f64(4);
    r.note = st.text(5);
    r.reveal_after = st.i64(6);
    rows.push_back(std::move(r));
  }
  return rows;
}

Status store_pending_rating(Db& db, const PendingRow& r) {
  // A reveal kept for an earlier commitment of the pair is not sent any more.
  TW_CHECK(db_exec(db, "DELETE FROM rating_reveal_sent WHERE subject = ?1 AND order_ref = ?2 AND commitment != ?3",
                   r.subject, r.order_ref, r.commitment));
  // One row stands per subject and order. Rating the pair again overwrites the salt as well, so
  // the earlier commitment can no longer be revealed from this table.
  return db_exec(db,
                 "INSERT INTO rating_pending(subject, order_ref, commitment, salt, rating, note, reveal_after, "
                 "created_at)\n"
                 "         VALUES (?1,?2,?3,?4,?5,?6,?7,?8)\n"
                 "         ON CONFLICT(subject, order_ref) DO UPDATE SET\n"
                 "           commitment=excluded.commitment, salt=excluded.salt, rating=excluded.rating, "
                 "note=excluded.note,\n"
                 "           reveal_after=excluded.reveal_after, created_at=excluded.created_at",
                 r.subject, r.order_ref, r.commitment, r.salt, r.rating, r.note, r.reveal_after, r.created_at);
}

// The commitment is part of the lookup, so an event kept for a previous rating of the same pair is
// not mistaken for this one.
Result<std::optional<SentReveal>> read_sent_reveal(Db& db, const PendingRow& row) {
  TW_TRY(Stmt st, db.prepare("SELECT event, relays FROM rating_reveal_sent\n"
                             "             WHERE subject = ?1 AND order_ref = ?2 AND commitment = ?3"));
  st.bind_all(row.subject, row.order_ref, row.commitment);
  TW_TRY(bool found, st.step());
  if (!found) return std::optional<SentReveal>();
  // A row that does not read as a signed reveal and a list of URLs is sent anew.
  auto ev = event_from_json(st.text(0));
  auto urls = parse_json(st.text(1));
  if (!ev || !verify_event(*ev) || ev->kind != kRatingRevealKind || !urls || !urls->is_array())
    return std::optional<SentReveal>();
  SentReveal sent{std::move(*ev), {}};
  for (const auto& u : *urls)
    if (u.is_string()) sent.relays.push_back(u.get<std::string>());
  return std::optional<SentReveal>(std::move(sent));
}

Result<std::vector<PendingRating>> list_pending_ratings(Db& db) {
  TW_TRY(Stmt st, db.prepare("SELECT subject, order_ref, commitment, rating, note, reveal_after, created_at\n"
                             "             FROM rating_pending ORDER BY created_at DESC"));
  std::vector<PendingRating> out;
  for (;;) {
    TW_TRY(bool row, st.step());
    if (!row) break;
    PendingRating p;
    p.subject = st.text(0);
    p.orderRef = st.text(1);
    p.commit = st.text(2);
    p.rating = st.f64(3);
    p.note = st.text(4);
    p.revealAfter = st.i64(5);
    p.createdAt = st.i64(6);
    out.push_back(std::move(p));
  }
  return out;
}

// Expects a normalized subject and a rating already in range, as create_rating_commit provides.
// Publishing comes before the database write, so a publish error returns before a pending row is
// stored.
Result<RatingCommitResult> commit_rating_with_key(DbAccess& dba, const std::filesystem::path& data_dir, const KeyPair& keys,
                                                  const std::string& subject, double rating, const std::string& note,
                                                  const std::string& order, bool publish,
                                                  std::optional<uint32_t> pow_bits, std::optional<int64_t> delay,
                                                  int64_t now, const RatingRoads& roads) {
  if (pubkey_hex(keys) == subject) return err(kErrRatingSelf);
  PendingRow row;
  row.subject = subject;
  row.order_ref = std::string(trim_ws(order));
  row.note = std::string(trim_ws(note));
  row.rating = rating;
  row.salt = new_rating_salt();
  // The trimmed order goes into the commitment, the content and the row alike, so the reveal can
  // repeat the very value that was committed to.
  row.commitment = rating_commitment(row.salt, row.order_ref, subject, rating);
  row.reveal_after = rating_reveal_after(now, delay, publish);
  row.created_at = now;

  std::string content = rating_commit_content(row.commitment, row.note, row.order_ref, row.reveal_after, subject);
  Tags tags = rating_event_tags(subject);
  RatingCommitResult res;
  Event ev;
  uint64_t accepted = 0;
  if (publish) {
    TW_TRY(RatingPublish rep, roads.publish(dba, data_dir, keys, kRatingCommitKind, tags, content, pow_bits));
    ev = std::move(rep.event);
    res.relays = std::move(rep.relays);
    res.pow = std::move(rep.pow);
    res.warnings = std::move(rep.warnings);
    res.aheadWarnings = std::move(rep.ahead_warnings);
    accepted = rep.published_count;
  } else {
    uint64_t created_at = 0;
    // The signing date comes from date_new_version, not straight from now. Signing follows outside
    // this section, so the database is not held for it.
    TW_CHECK(dba.with([&](Db& db) -> Status {
      TW_TRY(EventDating dating, date_new_version(db, pubkey_hex(keys), kRatingCommitKind, tags, now));
      created_at = dating.created_at;
      res.aheadWarnings = ahead_version_warnings(dating);
      res.warnings = res.aheadWarnings;
      return {};
    }));
    ev = sign_event(keys, kRatingCommitKind, tags, content, created_at);
    res.pow = empty_pow();
  }
  // One transaction: the indexed commitment never stands without the row that keeps its salt, and a
  // reveal kept for an earlier commitment goes only with that row's replacement.
  TW_CHECK(dba.with([&](Db& db) -> Status {
    return immediate_transaction(db, [&]() -> Status {
      TW_CHECK(roads.ingest_commit(db, ev));
      return store_pending_rating(db, row);
    });
  }));

  res.eventId = ev.id;
  res.subject = subject;
  res.commit = row.commitment;
  res.revealAfter = row.reveal_after;
  res.summary = publish ? fmt::format("обязательство опубликовано; раскрытие не раньше {} (релеев приняло: {})",
                                      format_reveal_time(row.reveal_after), accepted)
                        : fmt::format("обязательство сохранено локально; раскрытие не раньше {}",
                                      format_reveal_time(row.reveal_after));
  return res;
}

// Splits the rows into due ones and a count of waiting ones, overwriting both outputs. A row is
// due at the exact second: with now 100, times 90 and 100 are due and 101 waits, giving two due
// rows, waiting 1 and nullopt. A returned result means there is nothing to sign and the caller can
// stop.
std::optional<RatingRevealResult> reveal_nothing_due(const std::vector<PendingRow>& rows, int64_t now,
                                                     std::vector<PendingRow>& due, uint64_t& waiting) {
  due.clear();
  waiting = 0;
  for (const auto& r : rows) {
    if (r.reveal_after <= now) due.push_back(r);
    else ++waiting;
  }
  if (!due.empty()) return std::nullopt;
  RatingRevealResult res;
  res.waiting = waiting;
  res.summary = waiting == 0 ? "нет ожидающих оценок" : fmt::format("{} оценок ещё ждут срока раскрытия", waiting);
  return res;
}

// Handles each due row on its own: a publish or resend failure is noted and the loop goes on,
// while a database error ends the run. Rows settled before that stay settled, as each has its own
// transaction.
Result<RatingRevealResult> reveal_rows_with_key(DbAccess& dba, const std::filesystem::path& data_dir, const KeyPair& keys,
                                                const std::vector<PendingRow>& due, uint64_t waiting, int64_t now,
                                                std::optional<uint32_t> pow_bits, const RatingRoads& roads) {
  RatingRevealResult res;
  res.waiting = waiting;
  std::vector<std::string> failures;
  std::vector<std::string> incomplete;
  // Each relay that does not serve the reveal, named with its answer; those it stays pending for.
  // Once some relay serves it, one that refused it for good is let go.
  auto unserved = [&](const PendingRow& row, const std::vector<RelayPublishResult>& results, bool served) {
    std::vector<std::string> urls;
    for (const auto& r : results) {
      if (r.publishOk) continue;
      const std::string said = hide_url_secrets(r.publishMessage, r.url);
      // A lasting refusal is dropped only when some relay serves the reveal and notServed is not
      // set. With served false nothing is let go here, since the row must stay for a later
      // attempt.
      if (served && !r.notServed && is_lasting_refusal(r.publishMessage)) {
        res.warnings.push_back(fmt::format("релей {} отказал в раскрытии оценки {} окончательно — туда оно больше не "
                                           "отправляется: {}",
                                           hide_url_userinfo(r.url), row.subject, said));
        continue;
      }
      // The list keeps the full URL, because the next run compares it with relay addresses; only
      // the warning gets the form with parts hidden.
      urls.push_back(r.url);
      res.warnings.push_back(fmt::format("релей {} не опубликовал раскрытие оценки {}: {}", hide_url_userinfo(r.url),
                                         row.subject, said.empty() ? "нет ответа" : said));
    }
    return urls;
  };
  // Keeps the reveal for the relays that do not serve it, or lets the row and its salt go; in the
  // caller's transaction, so that the row never stays without the reveal already served (the
  // next run would sign a second one).
  auto settle = [&](Db& db, const PendingRow& row, const Event& ev, const std::vector<std::string>& left) -> Status {
    if (left.empty()) {
      TW_CHECK(db_exec(db, "DELETE FROM rating_reveal_sent WHERE subject = ?1 AND order_ref = ?2", row.subject,
                       row.order_ref));
      // Only the revealed commitment goes: a rating set again meanwhile keeps its new row and salt.
      return db_exec(db, "DELETE FROM rating_pending WHERE subject = ?1 AND order_ref = ?2 AND commitment = ?3",
                     row.subject, row.order_ref, row.commitment);
    }
    Json urls = Json::array();
    for (const auto& u : left) urls.push_back(u);
    // The rating_pending row is left in place here, so the next run finds it due again, reads this
    // event back by its commitment and can resend it instead of signing another.
    return db_exec(db,
                   "INSERT INTO rating_reveal_sent(subject, order_ref, commitment, event, relays) VALUES "
                   "(?1,?2,?3,?4,?5)\n"
                   "         ON CONFLICT(subject, order_ref) DO UPDATE SET commitment=excluded.commitment,\n"
                   "           event=excluded.event, relays=excluded.relays",
                   row.subject, row.order_ref, row.commitment, event_to_json(ev), dump_compact(urls));
  };
  for (const auto& row : due) {
    std::optional<SentReveal> sent;
    TW_CHECK(dba.with([&](Db& db) -> Status {
      TW_TRY(sent, read_sent_reveal(db, row));
      return {};
    }));
    // A kept event is used only if a resend road is set; otherwise the row goes through a new
    // publish below.
    if (sent && roads.resend) {
      // Served by some relay already: the same signed reveal goes again to the relays that did
      // not serve it and are still write relays; one no longer listed is let go.
      auto again = roads.resend(dba, keys, sent->event, sent->relays);
      // The stored event and relay list stay untouched, so the next run can try again. The row
      // counts as incomplete rather than failed, because the reveal was already accepted
      // somewhere.
      if (!again) {
        res.warnings.push_back(fmt::format("раскрытие оценки {} не отправлено повторно: {}", row.subject, again.error()));
        ++res.incomplete;
        incomplete.push_back(row.subject);
        continue;
      }
      for (const auto& u : sent->relays) {
        bool asked = std::any_of(again->begin(), again->end(), [&](const RelayPublishResult& r) { return r.url == u; });
        if (!asked)
          res.warnings.push_back(fmt::format("релей {} больше не в списке релеев для записи — раскрытие оценки {} "
                                             "туда не отправляется",
                                             hide_url_userinfo(u), row.subject));
      }
      // An empty answer means none of the kept relays was asked. Nothing counts as resent then,
      // left stays empty and settle removes the row.
      if (!again->empty()) {
        ++res.resent;
        res.eventIds.push_back(sent->event.id);
      }
      // served is true because an event is kept only after at least one relay accepted it.
      std::vector<std::string> left = unserved(row, *again, true);
      if (!left.empty()) {
        ++res.incomplete;
        incomplete.push_back(row.subject);
      }
      TW_CHECK(dba.with([&](Db& db) -> Status {
        return immediate_transaction(db, [&]() -> Status { return settle(db, row, sent->event, left); });
      }));
      continue;
    }
    auto rep = roads.publish(dba, data_dir, keys, kRatingRevealKind, rating_event_tags(row.subject),
                             rating_reveal_content(row), pow_bits);
    if (!rep) {
      failures.push_back(fmt::format("{}: {}", row.subject, rep.error()));
      continue;
    }
    // Each warning is copied to the general list first and moved into aheadWarnings second; in the
    // other order the copy would be taken from a moved-out string.
    for (auto& w : rep->ahead_warnings) {
      res.warnings.push_back(w);
      res.aheadWarnings.push_back(std::move(w));
    }
    // A reveal no relay took is not revealed: the row and its salt stay for the next run.
    if (rep->published_count == 0) {
      (void)unserved(row, rep->results, false);
      failures.push_back(fmt::format("{}: {}{}", row.subject, kErrRevealRefused, reveal_answers_text(rep->relays)));
      continue;
    }
    // From here on the reveal counts as done even if some relays are missing, so one row can raise
    // both revealed and incomplete.
    res.eventIds.push_back(rep->event.id);
    ++res.revealed;
    std::vector<std::string> left = unserved(row, rep->results, true);
    if (!left.empty()) {
      ++res.incomplete;
      incomplete.push_back(row.subject);
    }
    // Indexing and settling share a transaction, but the outcome of indexing is ignored: the
    // reveal is already on a relay, and returning an error there would undo settle and leave the
    // next run to sign a second event.
    TW_CHECK(dba.with([&](Db& db) -> Status {
      return immediate_transaction(db, [&]() -> Status {
        (void)roads.ingest_reveal(db, rep->event);
        return settle(db, row, rep->event, left);
      });
    }));
  }
  // Runs once after the loop rather than per row, and also when no row succeeded. The road may be
  // unset.
  if (roads.recompute) {
    TW_CHECK(dba.with([&](Db& db) -> Status {
      roads.recompute(db, now);
      return {};
    }));
  }
  res.summary = fmt::format("раскрыто оценок: {}", res.revealed);
  if (res.resent > 0) res.summary += fmt::format("; отправлено повторно: {}", res.resent);
  if (!incomplete.empty())
    res.summary += fmt::format("; не все релеи отдают раскрытие ({}), оно ждёт повторной отправки: {}",
                               incomplete.size(), fmt::join(incomplete, ", "));
  // Failed rows do not turn the result into an error; the caller has to look at failed or the
  // summary.
  res.failed = failures.size();
  if (!failures.empty()) {
    res.summary += "; не удалось: ";
    for (std::size_t i = 0; i < failures.size(); ++i) {
      if (i) res.summary += "; ";
      res.summary += failures[i];
    }
  }
  return res;
}

Result<RatingCommitResult> create_rating_commit(DbAccess& db, const std::filesystem::path& data_dir,
                                                std::string_view password, std::string_view subject, double rating,
                                                const std::string& note, const std::string& order, bool publish,
                                                std::optional<uint32_t> pow_bits, std::optional<int64_t> delay,
                                                const RatingRoads& roads) {
  // Input is checked before the keystore is opened, so a bad rating or subject is reported
  // whatever the password.
  TW_CHECK(check_rating_value(rating));
  TW_TRY(std::string subj, normalize_rating_subject(subject));
  TW_TRY(KeyPair keys, keystore_open(data_dir, password));
  return commit_rating_with_key(db, data_dir, keys, subj, rating, note, order, publish, pow_bits, delay, unix_now(),
                                roads);
}

Result<RatingCommitResult> create_rating_commit(Db& db, const std::filesystem::path& data_dir,
                                                std::string_view password, std::string_view subject, double rating,
                                                const std::string& note, const std::string& order, bool publish,
                                                std::optional<uint32_t> pow_bits, std::optional<int64_t> delay,
                                                const RatingRoads& roads) {
  // DirectDb adapts a plain connection to DbAccess; it is a local that has to outlast the call
  // below, which takes it by reference.
  DirectDb direct(db);
  return create_rating_commit(direct, data_dir, password, subject, rating, note, order, publish, pow_bits, delay,
                              roads);
}

Result<RatingRevealResult> reveal_due_ratings(DbAccess& dba, const std::filesystem::path& data_dir,
                                              std::string_view password, int64_t now,
                                              std::optional<uint32_t> pow_bits, const RatingRoads& roads) {
  std::vector<PendingRow> rows;
  TW_CHECK(dba.with([&](Db& db) -> Status {
    TW_TRY(rows, read_pending_rows(db));
    return {};
  }));
  std::vector<PendingRow> due;
  uint64_t waiting = 0;
  // With nothing due the call ends before the keystore is opened, so a wrong password goes
  // unnoticed in that case.
  if (auto done = reveal_nothing_due(rows, now, due, waiting)) return std::move(*done);
  TW_TRY(KeyPair keys, keystore_open(data_dir, password));
  return reveal_rows_with_key(dba, data_dir, keys, due, waiting, now, pow_bits, roads);
}

Result<RatingRevealResult> reveal_due_ratings(Db& db, const std::filesystem::path& data_dir, std::string_view password,
                                              int64_t now, std::optional<uint32_t> pow_bits, const RatingRoads& roads) {
  DirectDb direct(db);
  return reveal_due_ratings(direct, data_dir, password, now, pow_bits, roads);
}

}  // namespace tw
