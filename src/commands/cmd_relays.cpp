// relays_list, relay_add, relay_remove, relay_set_lane, relay_toggle, relay_timeout_get,
// relay_timeout_set, relays_check.
#include <string_view>
#include <vector>

#include "commands/dispatch.hpp"
#include "commands/watcher.hpp"
#include "relay/probe.hpp"
#include "relay/relays.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw::app {
namespace {

constexpr const char* kLaneError = "lane должен быть public или private";

// The relay list in id order, one record per row (members in declared order). A row that
// cannot be read fails the whole list. The page gets each address with its password hidden;
// it names a row by its id.
Result<OJson> load_relays(Db& db) {
  TW_TRY(Stmt st, db.prepare("SELECT id, url, can_read, can_write, status, latency_ms, lane FROM relays ORDER BY id"));
  OJson list = OJson::array();
  for (;;) {
    TW_TRY(bool row, st.step());
    if (!row) break;
    OJson r = OJson::object();
    TW_TRY(int64_t id, column_int(st, 0));
    TW_TRY(std::string url, column_text(st, 1));
    TW_TRY(int64_t can_read, column_int(st, 2));
    TW_TRY(int64_t can_write, column_int(st, 3));
    TW_TRY(std::string status, column_text(st, 4));
    std::optional<int64_t> latency;
    if (!st.is_null(5)) {
      TW_TRY(latency, column_int(st, 5));
    }
    TW_TRY(std::string lane, column_text(st, 6));
    r["id"] = id;
    r["url"] = hide_url_userinfo(url);
    r["read"] = can_read != 0;
    r["write"] = can_write != 0;
    r["status"] = std::move(status);
    r["latencyMs"] = latency ? OJson(*latency) : OJson(nullptr);
    r["lane"] = std::move(lane);
    list.push_back(std::move(r));
  }
  return list;
}

Answer relay_list_answer(Db& db) {
  TW_TRY(OJson list, load_relays(db));
  return answer(list);
}

bool lane_ok(std::string_view lane) { return lane == "public" || lane == "private"; }

Answer relays_list(CommandContext& c) {
  TW_TRY(auto db, c.state.db.lock());
  return relay_list_answer(*db);
}

Answer relay_add(CommandContext& c) {
  TW_TRY(std::string url_arg, c.args.text("url"));
  TW_TRY(auto lane_arg, c.args.opt_text("lane"));
  const std::string url(trim_ws(url_arg));
  if (!url.starts_with("wss://") && !url.starts_with("ws://")) return err("URL должен начинаться с wss:// или ws://");
  const std::string lane = lane_arg.value_or("public");
  if (!lane_ok(lane)) return err(kLaneError);
  TW_TRY(auto db, c.state.db.lock());
  // A row shown with its password hidden stands for that row (already added), this lane first.
  TW_TRY(const std::string row, relay_url_given_back(*db, url, std::string_view(lane)));
  TW_CHECK(relay_url_check(row));
  {
    // The address is unique in the table: a row of the other lane is named, not passed over.
    TW_TRY(Stmt st, db->prepare("SELECT lane FROM relays WHERE url = ?1"));
    st.bind_all(row);
    TW_TRY(bool found, st.step());
    if (found && st.text(0) != lane)
      return errf("Такой релей уже добавлен в полосу {}: адрес бывает только в одной полосе — смените полосу у той строки",
                  st.text(0));
  }
  TW_CHECK(db_exec(*db,
                   "INSERT OR IGNORE INTO relays(url, can_read, can_write, status, created_at, lane)\n"
                   "         VALUES (?1, 1, 1, 'unknown', ?2, ?3)",
                   row, rfc3339_now(), lane));
  if (db->changes() == 0) return err("Такой релей уже добавлен");
  relays_changed(c.state);
  return relay_list_answer(*db);
}

Answer relay_remove(CommandContext& c) {
  TW_TRY(int64_t id, c.args.i64("id"));
  TW_TRY(auto db, c.state.db.lock());
  TW_CHECK(db_exec(*db, "DELETE FROM relays WHERE id = ?1", id));
  relays_changed(c.state);
  return relay_list_answer(*db);
}

Answer relay_set_lane(CommandContext& c) {
  TW_TRY(int64_t id, c.args.i64("id"));
  TW_TRY(std::string lane, c.args.text("lane"));
  if (!lane_ok(lane)) return err(kLaneError);
  TW_TRY(auto db, c.state.db.lock());
  TW_CHECK(db_exec(*db, "UPDATE relays SET lane = ?2 WHERE id = ?1", id, lane));
  return relay_list_answer(*db);
}

Answer relay_toggle(CommandContext& c) {
  TW_TRY(int64_t id, c.args.i64("id"));
  TW_TRY(std::string field, c.args.text("field"));
  // Only these two fixed statements: the column name never comes from the argument.
  const char* sql = nullptr;
  if (field == "write") sql = "UPDATE relays SET can_write = 1 - can_write WHERE id = ?1";
  else if (field == "read") sql = "UPDATE relays SET can_read = 1 - can_read WHERE id = ?1";
  else return err("Поле должно быть 'read' или 'write'");
  TW_TRY(auto db, c.state.db.lock());
  TW_CHECK(db_exec(*db, sql, id));
  relays_changed(c.state);
  return relay_list_answer(*db);
}

// Members in byte order of their names (a plain map).
Answer timeouts_answer(uint64_t fast, uint64_t slow) {
  Json o = Json::object();
  o["defaultFastMs"] = kRelayTimeoutFastDefault;
  o["defaultSlowMs"] = kRelayTimeoutSlowDefault;
  o["fastMs"] = fast;
  o["max"] = kRelayTimeoutMax;
  o["min"] = kRelayTimeoutMin;
  o["slowMs"] = slow;
  o["sumMs"] = fast + 2 * slow;
  return answer(o);
}

Answer relay_timeout_get(CommandContext& c) {
  std::pair<uint64_t, uint64_t> t;
  {
    TW_TRY(auto db, c.state.db.lock());
    t = relay_timeouts(*db);
  }
  return timeouts_answer(t.first, t.second);
}

Answer relay_timeout_set(CommandContext& c) {
  TW_TRY(uint64_t fast, c.args.u64("fastMs"));
  TW_TRY(uint64_t slow, c.args.u64("slowMs"));
  std::pair<uint64_t, uint64_t> stored;
  {
    TW_TRY(auto db, c.state.db.lock());
    TW_TRY(stored, relay_timeouts_set(*db, fast, slow));
  }
  return timeouts_answer(stored.first, stored.second);
}

// The database is held only while the rows are read and while the outcomes are written:
// never during name resolution or a connect.
Answer relays_check(CommandContext& c) {
  struct Row {
    int64_t id;
    std::string url;
    ProbeOutcome outcome;
  };
  std::vector<Row> rows;
  {
    TW_TRY(auto db, c.state.db.lock());
    TW_TRY(Stmt st, db->prepare("SELECT id, url FROM relays"));
    for (;;) {
      TW_TRY(bool row, st.step());
      if (!row) break;
      TW_TRY(int64_t id, column_int(st, 0));
      TW_TRY(std::string url, column_text(st, 1));
      rows.push_back(Row{id, std::move(url), {}});
    }
  }
  for (auto& r : rows) r.outcome = probe_relay(r.url);
  TW_TRY(auto db, c.state.db.lock());
  for (const auto& r : rows)
    TW_CHECK(db_exec(*db, "UPDATE relays SET status = ?1, latency_ms = ?2 WHERE id = ?3", r.outcome.status,
                     r.outcome.latency_ms, r.id));
  return relay_list_answer(*db);
}

}  // namespace

void register_relay_commands(CommandTable& t) {
  t["relays_list"] = {Mode::Sync, relays_list};
  t["relay_add"] = {Mode::Sync, relay_add};
  t["relay_remove"] = {Mode::Sync, relay_remove};
  t["relay_set_lane"] = {Mode::Sync, relay_set_lane};
  t["relay_toggle"] = {Mode::Sync, relay_toggle};
  t["relay_timeout_get"] = {Mode::Sync, relay_timeout_get};
  t["relay_timeout_set"] = {Mode::Sync, relay_timeout_set};
  t["relays_check"] = {Mode::Async, relays_check};
}

}  // namespace tw::app
