// node_readiness, node_info, node_overview, inbox_list, inbox_mark_read, demo_seed, demo_clear.
#include "actions/overview.hpp"
#include "actions/readiness.hpp"
#include "actions/trust.hpp"
#include "commands/config.hpp"
#include "commands/dispatch.hpp"
#include "commands/watcher.hpp"
#include "db/open.hpp"
#include "util/time.hpp"

namespace tw::app {
namespace {

// What the running watcher says of the relays: one online answers; none online and one failed
// means none answers now; otherwise (not running, all still connecting) it cannot tell.
RelaysAnswer live_relays_answer(AppState& state) {
  // With no status or a stopped watcher the relay states are not consulted, so an old "online"
  // cannot count as a live answer.
  auto s = watcher_status(state);
  if (!s || !s->running) return std::nullopt;
  // A failure is only remembered, since a later relay may still be online: error then online gives
  // true, error then connecting gives false, and connecting alone gives no value.
  bool failed = false;
  for (const auto& r : s->relays) {
    if (r.state == "online") return true;
    failed = failed || r.state == "error";
  }
  if (failed) return false;
  return std::nullopt;
}

Answer node_readiness(CommandContext& c) {
  TW_TRY(auto role, c.args.opt_text("role"));
  // Asked before the database is locked, so the watcher's status is not waited for while holding
  // it.
  const RelaysAnswer live = live_relays_answer(c.state);
  // Declared outside the block so that the database is released before the report is turned into
  // JSON.
  ReadinessReport report;
  {
    TW_TRY(auto db, c.state.db.lock());
    TW_TRY(ReadinessReport r, readiness_report(*db, c.state.data_dir, role, live));
    report = std::move(r);
  }
  return answer(to_json(report));
}

// Takes a database its caller has already locked instead of locking it itself, because
// node_overview calls it in the middle of its own locked work.
OJson node_info_of(AppState& state, Db& db) {
  OJson o = OJson::object();
  o["name"] = "tarnwick Node";
  o["version"] = kVersion;
  // When no schema version is stored, the program's own version is reported, so the field is
  // always present.
  o["schema"] = stored_schema_version(db).value_or(kSchemaVersion);
  o["dbPath"] = state.db_path.string();
  return o;
}

Answer node_info(CommandContext& c) {
  TW_TRY(auto db, c.state.db.lock());
  return answer(node_info_of(c.state, *db));
}

Answer node_overview(CommandContext& c) {
  TW_TRY(auto db, c.state.db.lock());
  // Runs before the counts are read, so they describe the state after the collections. All the
  // steps share one lock, which keeps this program's other commands from changing the database
  // between the figures.
  run_daily_collections(*db, c.state.data_dir);
  OJson o = OJson::object();
  o["info"] = node_info_of(c.state, *db);
  // If any of these three reads fails, the whole command fails; a partial overview is not sent.
  TW_TRY(RelayCounts relays, read_relay_counts(*db));
  TW_TRY(NodeCounts counts, read_node_counts(*db, c.state.data_dir));
  TW_TRY(TrustSnapshot trust, build_trust_snapshot(*db));
  o["relays"] = to_json(relays);
  o["counts"] = to_json(counts);
  o["trust"] = to_json(trust);
  return answer(o);
}

Answer inbox_mark_read(CommandContext& c) {
  TW_TRY(std::string id, c.args.text("id"));
  TW_TRY(auto db, c.state.db.lock());
  TW_CHECK(mark_inbox_read(*db, id));
  return answer_null();
}

Answer demo_seed(CommandContext& c) {
  TW_TRY(auto db, c.state.db.lock());
  TW_CHECK(seed_demo_data(*db, unix_now()));
  // The answer is a fixed constant, reached only when seeding succeeded.
  return answer(Json(kDemoSeeded));
}

Answer demo_clear(CommandContext& c) {
  TW_TRY(auto db, c.state.db.lock());
  TW_CHECK(clear_demo_data(*db));
  return answer(Json(kDemoCleared));
}

}  // namespace

// Registered apart from the other commands here, so a table needs both functions called on it to
// offer everything defined above.
void register_readiness_commands(CommandTable& t) { t["node_readiness"] = {Mode::Sync, node_readiness}; }
void register_node_commands(CommandTable& t) {
  t["node_info"] = {Mode::Sync, node_info};
  t["node_overview"] = {Mode::Sync, node_overview};
  t["inbox_list"] = {Mode::Sync, list_command<list_inbox>};
  t["inbox_mark_read"] = {Mode::Sync, inbox_mark_read};
  t["demo_seed"] = {Mode::Sync, demo_seed};
  t["demo_clear"] = {Mode::Sync, demo_clear};
}

}  // namespace tw::app
