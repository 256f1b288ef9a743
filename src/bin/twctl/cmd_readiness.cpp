// readiness: the node's onboarding checklist.
#include "actions/readiness.hpp"
#include "bin/twctl/command.hpp"
#include "bin/twctl/options.hpp"

namespace tw::cli {
namespace {

Result<Json> readiness(CommandContext& ctx) {
  TW_TRY(ReadinessReport r, readiness_report(ctx.db, ctx.data_dir, option_text(ctx, "role")));
  return to_value(r);
}

const Registrar reg_readiness("readiness", readiness);

}  // namespace
}  // namespace tw::cli
