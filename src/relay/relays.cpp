/*
 * Reads and rewrites the relays table and turns the stored time-outs into polling stages. Queries
 * return rows in id order, and database errors go back to the caller except when a relay is marked
 * offline. The list is changed through relays_replace(), which resolves hidden passwords, checks
 * the addresses and looks for clashes with the other lane before it deletes anything. Time-outs
 * are clamped both when stored and when read from a stored value, so an out-of-range entry in the
 * database does not reach the stages.
 */
#include "relay/relays.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "db/meta.hpp"
#include "db/transaction.hpp"
#include "relay/address.hpp"
#include "util/num.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw {

const char* relay_lane_name(RelayLane lane) { return lane == RelayLane::Private ? "private" : "public"; }

// The column and the lane clause come from fixed literals, so the caller's text is compared but
// not put into the SQL.
Result<std::vector<RelayRow>> select_relays(Db& db, std::string_view field, std::optional<std::string_view> lane) {
  const char* column = nullptr;
  if (field == "write") column = "can_write";
  else if (field == "read") column = "can_read";
  else return err("field: write|read");
  // Stays empty for an unknown lane, which then selects from both.
  const char* lane_clause = "";
  if (lane && *lane == "public") lane_clause = " AND lane = 'public'";
  else if (lane && *lane == "private") lane_clause = " AND lane = 'private'";
  std::string sql = std::string("SELECT url, can_write, can_read FROM relays WHERE ") + column + " = 1" +
                    lane_clause + " ORDER BY id";
  TW_TRY(Stmt st, db.prepare(sql));
  std::vector<RelayRow> rows;
  for (;;) {
    TW_TRY(bool row, st.step());
    if (!row) break;
    rows.push_back(RelayRow{st.text(0), st.i64(1) != 0, st.i64(2) != 0});
  }
  return rows;
}

Result<std::vector<std::string>> readable_relays(Db& db) {
  TW_TRY(Stmt st, db.prepare("SELECT url FROM relays WHERE can_read = 1 ORDER BY id"));
  std::vector<std::string> urls;
  for (;;) {
    TW_TRY(bool row, st.step());
    if (!row) break;
    urls.push_back(st.text(0));
  }
  return urls;
}

// Best effort: a failed update is dropped, and the last latency stays in the row.
void relay_mark_offline(Db& db, std::string_view url) {
  (void)db_exec(db, "UPDATE relays SET status = 'offline' WHERE url = ?1", url);
}

Status relay_mark_online(Db& db, std::string_view url, uint64_t latency_ms) {
  // The column is a signed 64-bit integer; a larger value is capped, as a plain cast could turn it
  // negative.
  int64_t ms = latency_ms > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(latency_ms);
  return db_exec(db, "UPDATE relays SET latency_ms = ?2, status = 'online' WHERE url = ?1", url, ms);
}

namespace {

uint64_t clamp_timeout(uint64_t v) { return std::clamp(v, kRelayTimeoutMin, kRelayTimeoutMax); }

// "ws://" or "wss://" alone (white space around it and letter case aside).
bool relay_url_is_scheme_only(std::string_view url) {
  const std::string lower = ascii_lower(trim_ws(url));
  return lower == "ws://" || lower == "wss://";
}

}  // namespace

// When nothing is stored, the fallback is returned as given, without clamping. Text that is not a
// number gives the clamped fallback. A stored " 250 " is trimmed, parsed and raised to 500.
uint64_t relay_timeout_ms(Db& db, std::string_view key, uint64_t fallback) {
  auto stored = meta_get(db, key);
  if (!stored) return fallback;
  auto v = parse_u64(trim_ws(*stored));
  return clamp_timeout(v.value_or(fallback));
}

std::pair<uint64_t, uint64_t> relay_timeouts(Db& db) {
  return {relay_timeout_ms(db, "relay_timeout_fast_ms", kRelayTimeoutFastDefault),
          relay_timeout_ms(db, "relay_timeout_slow_ms", kRelayTimeoutSlowDefault)};
}

// The defaults give 4000 + 3000 + 3000 ms, so a staged read has 10 s in total. The limit shrinks
// from stage to stage, so a relay that failed a large request is asked for less.
std::vector<PollStage> relay_poll_stages(Db& db) {
  auto [fast, slow] = relay_timeouts(db);
  using std::chrono::milliseconds;
  return {PollStage{milliseconds(fast), 200}, PollStage{milliseconds(slow), 50},
          PollStage{milliseconds(slow), 20}};
}

// Returns the clamped pair so the caller can show what applies: 100 and 60000 become 500 and
// 30000.
Result<std::pair<uint64_t, uint64_t>> relay_timeouts_set(Db& db, uint64_t fast, uint64_t slow) {
  fast = clamp_timeout(fast);
  slow = clamp_timeout(slow);
  TW_CHECK(meta_set(db, "relay_timeout_fast_ms", std::to_string(fast)));
  TW_CHECK(meta_set(db, "relay_timeout_slow_ms", std::to_string(slow)));
  return std::pair<uint64_t, uint64_t>{fast, slow};
}

Status relay_url_check(std::string_view url) {
  // The connector's own reading: what passes here, it opens.
  auto read = read_relay_address(url);
  if (!read) return errf("адрес релея «{}» не разобран: {}", hide_url_userinfo(url), read.error());
  // An address can be parsed and still lack a host, so this needs a test of its own.
  if (read->host.empty() && !relay_url_is_scheme_only(url))
    return errf("адрес релея «{}» не разобран: в URL релея нет хоста", hide_url_userinfo(url));
  return ok_status();
}

// An address that does not hide its password is returned unchanged, without a look at the table.
Result<std::string> relay_url_given_back(Db& db, std::string_view url, std::optional<std::string_view> lane) {
  if (!url_userinfo_is_hidden(url)) return std::string(url);
  std::vector<std::string> own, all;
  {
    TW_TRY(Stmt st, db.prepare("SELECT url, lane FROM relays ORDER BY id"));
    for (;;) {
      TW_TRY(bool row, st.step());
      if (!row) break;
      // Filled only when a lane is given; otherwise the search below falls through to the whole
      // list.
      if (lane && st.text(1) == *lane) own.push_back(st.text(0));
      all.push_back(st.text(0));
    }
  }
  std::vector<std::string> matches = urls_shown_as(url, own);
  const bool in_lane = !matches.empty();
  if (!in_lane) matches = urls_shown_as(url, all);
  if (matches.size() == 1) return std::move(matches.front());
  if (matches.empty()) {
    auto none = url_given_back(url, {});  // refused: nothing stands for the hidden password
    return errf("адрес релея: {}", none ? std::string("нет такого релея") : none.error());
  }
  // in_lane implies that a lane was given, so *lane holds a value here.
  return errf(
      "адрес релея: в адресе «{}» пароль скрыт («***»), а так показаны несколько сохранённых релеев{} — какой "
      "из них, не понять: введите адрес с паролем целиком",
      hide_url_userinfo(url), in_lane ? fmt::format(" полосы {}", *lane) : std::string());
}

namespace {

// The lane other than `lane` where `url` stands, if it does.
Result<std::optional<std::string>> relay_other_lane(Db& db, std::string_view url, std::string_view lane) {
  TW_TRY(Stmt st, db.prepare("SELECT lane FROM relays WHERE url = ?1 AND lane <> ?2"));
  st.bind_all(url, lane);
  TW_TRY(bool row, st.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(st.text(0));
}

}  // namespace

// An empty list clears the lane. Relays that stay in the list are written anew too, so their
// status goes back to 'unknown' and both permissions are switched on.
Status relays_replace(Db& db, const std::vector<std::string>& urls, std::string_view lane) {
  if (lane != "public" && lane != "private") return err("lane должен быть public или private");
  return immediate_transaction(db, [&]() -> Status {
    std::vector<std::string> rows;
    for (const auto& url : urls) {
      // Must come before the DELETE: the full address with its password exists only in the stored
      // rows.
      TW_TRY(std::string row, relay_url_given_back(db, url, lane));
      // Only the check sees the trimmed text; the row is compared and stored with its spaces.
      TW_CHECK(relay_url_check(trim_ws(row)));
      // The address is unique in the table: the row of the other lane would swallow this one.
      TW_TRY(auto other, relay_other_lane(db, row, lane));
      if (other)
        return errf(
            "релей «{}» уже записан в полосе {}: адрес бывает только в одной полосе — уберите его оттуда или "
            "оставьте в этом списке только адреса полосы {}",
            hide_url_userinfo(row), *other, lane);
      // Compared after resolving, so a hidden form and the full address it stands for give one
      // row.
      if (std::find(rows.begin(), rows.end(), row) == rows.end()) rows.push_back(std::move(row));
    }
    TW_CHECK(db_exec(db, "DELETE FROM relays WHERE lane = ?1", lane));
    TW_TRY(Stmt ins, db.prepare("INSERT INTO relays(url, can_read, can_write, status, created_at, lane)\n"
                                "VALUES (?1, 1, 1, 'unknown', ?2, ?3)"));
    for (const auto& url : rows) {
      // SQLite requires a reset before a statement that has run is bound again.
      ins.reset();
      ins.bind_all(url, rfc3339_now(), lane);
      TW_CHECK(ins.run());
    }
    return ok_status();
  });
}

// Only presence is tested, so a value of "0" turns it on as well.
bool relays_one_by_one() { return std::getenv("RADORUDA_DOVORUROVU_DUZUR_IREVO") != nullptr; }

}  // namespace tw
