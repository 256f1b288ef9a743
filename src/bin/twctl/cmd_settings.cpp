// role-get, role-set, wizard-set: the interface role and the first-run wizard.
#include "actions/settings.hpp"
#include "bin/twctl/command.hpp"
#include "bin/twctl/options.hpp"
#include "util/num.hpp"
#include "util/text.hpp"

namespace tw::cli {
namespace {

Result<Json> role_get(CommandContext& ctx) { return to_value(ui_prefs_load(ctx.db, ctx.data_dir)); }

Result<Json> role_set(CommandContext& ctx) {
  TW_TRY(std::string role, required_option(ctx, "role"));
  // The role word is not checked here. When ui_role_set refuses it, the command ends before the
  // reload below; otherwise the answer is read back from the store, as in role-get.
  TW_CHECK(ui_role_set(ctx.db, role));
  return to_value(ui_prefs_load(ctx.db, ctx.data_dir));
}

Result<Json> wizard_set(CommandContext& ctx) {
  std::optional<int64_t> step;
  if (auto text = option_text(ctx, "step")) {
    auto n = parse_i64(trim_ws(*text));
    // A --step that is not a whole number is an error, rather than being treated as not given.
    if (!n) return err("--step: нужно целое число");
    step = *n;
  }
  const std::optional<bool> done = option_yes_no(ctx, "done");
  const std::optional<std::string> role = option_text(ctx, "role");
  if (!step && !done && !role) return err("укажите хотя бы одно из: --step N, --role R, --done true|false");
  std::optional<std::string_view> role_view;
  // The view points into the local role string, which therefore has to stay alive until
  // ui_wizard_set returns. Options that were not given go in as empty optionals.
  if (role) role_view = *role;
  TW_CHECK(ui_wizard_set(ctx.db, step, role_view, done));
  return to_value(ui_prefs_load(ctx.db, ctx.data_dir));
}

const Registrar reg_role_get("role-get", role_get);
const Registrar reg_role_set("role-set", role_set);
const Registrar reg_wizard_set("wizard-set", wizard_set);

}  // namespace
}  // namespace tw::cli
