// node_readiness and node_info.
#include "actions/readiness.hpp"
#include "commands/config.hpp"
#include "commands/dispatch.hpp"
#include "db/open.hpp"

namespace tw::app {
namespace {

Answer node_readiness(CommandContext& c) {
  TW_TRY(auto role, c.args.opt_text("role"));
  ReadinessReport report;
  {
    TW_TRY(auto db, c.state.db.lock());
    TW_TRY(ReadinessReport r, readiness_report(*db, c.state.data_dir, role));
    report = std::move(r);
  }
  return answer(to_json(report));
}

Answer node_info(CommandContext& c) {
  TW_TRY(auto db, c.state.db.lock());
  OJson o = OJson::object();
  o["name"] = "tarnwick Node";
  o["version"] = kVersion;
  o["schema"] = read_schema_version(*db);
  o["dbPath"] = c.state.db_path.string();
  return answer(o);
}

}  // namespace

void register_readiness_commands(CommandTable& t) { t["node_readiness"] = {Mode::Sync, node_readiness}; }
void register_node_commands(CommandTable& t) { t["node_info"] = {Mode::Sync, node_info}; }

}  // namespace tw::app
