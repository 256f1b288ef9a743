// The own cards: show and edit, publish, fetch, merge and fill, pause, resume and delete,
// and the encrypted bundles.
#include "actions/bundle.hpp"
#include "actions/cards.hpp"
#include "actions/fill.hpp"
#include "actions/marks.hpp"
#include "actions/merge.hpp"
#include "actions/publish_cards.hpp"
#include "actions/settings.hpp"
#include "bin/twctl/command.hpp"
#include "bin/twctl/options.hpp"
#include "records/convert.hpp"
#include "util/num.hpp"
#include "util/text.hpp"

#include <cstdio>

namespace tw::cli {
namespace {

// Each given option becomes one column edit; the others stay as stored, so two commands editing
// different fields at once both keep their values.
void set_text(const CommandContext& ctx, const char* option, const char* column, std::vector<CardFieldEdit>& out) {
  // Option and column are separate parameters because their spellings can differ, as with
  // "legal-name" and legal_name, or "format" and work_format.
  if (auto v = option_text(ctx, option)) out.push_back({column, *v});
}

// False only for exactly "0" or "false".
void set_flag(const CommandContext& ctx, const char* option, std::vector<CardFieldEdit>& out) {
  // The option name doubles as the column name, so this fits only columns spelled like their
  // option. The flag is stored as an integer: "false" gives 0, while "False" or "no" gives 1.
  if (auto v = option_text(ctx, option)) out.push_back({option, int64_t{!(*v == "0" || *v == "false")}});
}

Json saved(const char* card) { return records::Object().add("card", card).add("ok", true).add("saved", true); }

Result<Json> profile_get(CommandContext& ctx) {
  TW_TRY(auto row, read_profile_row(ctx.db));
  // Without a stored row a default one is shown, so the answer keeps the shape of a card. A failed
  // read has already been returned as an error.
  return to_generic(profile_row_to_json(row.value_or(ProfileRow{})));
}

Result<Json> profile_set(CommandContext& ctx) {
  std::vector<CardFieldEdit> edits;
  set_text(ctx, "headline", "headline", edits);
  set_text(ctx, "about", "about", edits);
  set_text(ctx, "roles", "roles", edits);
  set_text(ctx, "skills", "skills", edits);
  set_text(ctx, "location", "location", edits);
  set_text(ctx, "salary", "salary", edits);
  set_flag(ctx, "remote", edits);
  if (auto v = option_text(ctx, "experience-years")) {
    // A text that is not a whole number adds no edit and raises no error: the stored years stay
    // and the other edits still go through. Blanks around the number are allowed.
    if (auto n = parse_i64(trim_ws(*v))) edits.push_back({"experience_years", *n});
  }
  set_text(ctx, "education", "education", edits);
  set_text(ctx, "employment", "employment", edits);
  set_text(ctx, "schedule", "schedule", edits);
  set_flag(ctx, "relocation", edits);
  set_text(ctx, "languages", "languages", edits);
  set_text(ctx, "extras", "extras", edits);
  // All edits go in one call. The list is passed on even when no option was given, and the answer
  // then still says saved if the call succeeds.
  TW_CHECK(update_profile_fields(ctx.db, edits));
  return saved("worker");
}

Result<Json> company_get(CommandContext& ctx) {
  TW_TRY(auto row, read_company_row(ctx.db));
  return to_generic(company_row_to_json(row.value_or(CompanyRow{})));
}

// Collects edits in the way of profile_set, but each value here is a text or a flag, so nothing is
// parsed as a number.
Result<Json> company_set(CommandContext& ctx) {
  std::vector<CardFieldEdit> edits;
  set_text(ctx, "name", "name", edits);
  set_text(ctx, "legal-name", "legal_name", edits);
  set_text(ctx, "industry", "industry", edits);
  set_text(ctx, "about", "about", edits);
  set_text(ctx, "website", "website", edits);
  set_text(ctx, "domain", "domain", edits);
  set_text(ctx, "inn", "inn", edits);
  set_text(ctx, "size", "size", edits);
  set_text(ctx, "cities", "cities", edits);
  set_text(ctx, "format", "work_format", edits);
  set_text(ctx, "directions", "directions", edits);
  set_text(ctx, "benefits", "benefits", edits);
  set_text(ctx, "salary-range", "salary_range", edits);
  set_flag(ctx, "remote", edits);
  TW_CHECK(update_company_fields(ctx.db, edits));
  return saved("employer");
}

Result<Json> profile_publish(CommandContext& ctx) {
  TW_TRY(std::string password, required_option(ctx, "password"));
  PublishOptions o;
  o.pow_bits = option_u32(ctx, "pow-bits");
  // Merging, the cache and the retry are on by default, and each is switched off by the mere
  // presence of its own option.
  o.merge = !option_present(ctx, "no-merge");
  o.use_cache = !option_present(ctx, "no-cache");
  o.auto_retry = !option_present(ctx, "no-retry");
  TW_TRY(PublishReport r, publish_cards(ctx.db, ctx.data_dir, password, o));
  Json out = to_generic(to_json(r));
  // Both warnings work from the finished answer, not from the report. A missing "relays" member is
  // passed as null.
  warn_unpublished(out.value("relays", Json()));
  warn_ahead(out);
  return out;
}

Result<Json> profile_fetch(CommandContext& ctx) {
  auto keys = reader_keys(ctx);
  auto r = fetch_own_events(ctx.db, ctx.data_dir, keys.get());
  // The failure also goes through with_key_told with the same keys, so returning the error
  // directly would skip that step. The commands for merging and filling keep the same rule.
  if (!r) return with_key_told(keys.get(), Error{r.error()});
  return with_key_told(keys.get(),
                       told_relay_reads("события карточки", r->relays_total, r->unanswered, Result<Json>(to_value(*r))));
}

Result<Json> cards_merge(CommandContext& ctx) {
  // Only the exact word "remote" sets this. An absent option or a different word leaves it false,
  // without an error.
  const bool prefer_remote = option_text(ctx, "prefer") == std::optional<std::string>("remote");
  auto keys = reader_keys(ctx);
  auto r = merge_cards(ctx.db, ctx.data_dir, option_present(ctx, "dry-run"), prefer_remote, keys.get());
  // The report is converted only on success; both branches are made a Result<Json> so that one
  // call can take either.
  return with_key_told(keys.get(), r ? Result<Json>(to_value(*r)) : Result<Json>(Error{r.error()}));
}

Result<Json> cards_fill(CommandContext& ctx) {
  auto keys = reader_keys(ctx);
  // Two presence flags follow each other as plain booleans, overwrite first and remote second, so
  // swapping them would compile unnoticed.
  auto r = fill_cards_from_published(ctx.db, ctx.data_dir, option_present(ctx, "overwrite"),
                                     option_present(ctx, "remote"), keys.get());
  return with_key_told(keys.get(), r ? Result<Json>(to_value(*r)) : Result<Json>(Error{r.error()}));
}

// --side (required, parsed), then --password.
Result<CardSide> side_option(const CommandContext& ctx) {
  TW_TRY(std::string text, required_option(ctx, "side"));
  return parse_side(text);
}

// The side is read and parsed before the password is asked for, so a wrong side is the first thing
// reported.
Result<Json> cards_delete(CommandContext& ctx) {
  TW_TRY(CardSide side, side_option(ctx));
  TW_TRY(std::string password, required_option(ctx, "password"));
  const bool kind5 = !option_present(ctx, "no-kind5");
  const std::string reason = option_text(ctx, "reason").value_or("");
  TW_TRY(DeleteReport r, delete_cards(ctx.db, ctx.data_dir, password, side, kind5, reason));
  // When no replacement was published, the summary is printed in place of the warnings. The
  // command still returns the full report and not an error, so a caller has to look at the count.
  if (r.replacement_published == 0) print_warnings({r.summary});
  else print_warnings(r.warnings);
  return to_value(r);
}

// Follows cards_delete step by step, including the choice between summary and warnings; only the
// action called and its report differ.
Result<Json> cards_pause(CommandContext& ctx) {
  TW_TRY(CardSide side, side_option(ctx));
  TW_TRY(std::string password, required_option(ctx, "password"));
  const bool kind5 = !option_present(ctx, "no-kind5");
  const std::string reason = option_text(ctx, "reason").value_or("");
  TW_TRY(PauseReport r, pause_cards(ctx.db, ctx.data_dir, password, side, kind5, reason));
  if (r.replacement_published == 0) print_warnings({r.summary});
  else print_warnings(r.warnings);
  return to_value(r);
}

Result<Json> cards_resume(CommandContext& ctx) {
  TW_TRY(CardSide side, side_option(ctx));
  TW_TRY(std::string password, required_option(ctx, "password"));
  TW_TRY(ResumeReport r, resume_cards(ctx.db, ctx.data_dir, password, side));
  // This error is a member of a report that was returned successfully, unlike the failures TW_TRY
  // passes on. It selects the summary for printing, and the report is still the answer.
  if (r.error) print_warnings({r.summary});
  else print_warnings(r.warnings);
  return to_value(r);
}

// Needs neither password nor side, and the view is used directly, with no error to pass on.
Result<Json> cards_paused(CommandContext& ctx) { return to_generic(paused_view_to_json(read_paused_view(ctx.db))); }

Result<Json> cards_export(CommandContext& ctx) {
  TW_TRY(std::string password, required_option(ctx, "password"));
  // Stays empty when --path is not given, leaving export_cards_bundle to work without a path from
  // the user. The import below requires one.
  std::optional<std::filesystem::path> path;
  if (auto p = option_text(ctx, "path")) path = *p;
  std::string hint = option_text(ctx, "hint").value_or("");
  TW_TRY(CardsExportReport r, export_cards_bundle(ctx.db, ctx.data_dir, password, path, hint));
  return to_value(r);
}

Result<Json> cards_import(CommandContext& ctx) {
  TW_TRY(std::string password, required_option(ctx, "password"));
  TW_TRY(std::string path, required_option(ctx, "path"));
  TW_TRY(CardsImportReport r,
         import_cards_bundle(ctx.db, ctx.data_dir, password, path, option_present(ctx, "overwrite")));
  return to_value(r);
}

// Asks for no password and touches neither the database nor the data directory, so it can show
// only what read_bundle_file gets from the file alone.
Result<Json> cards_bundle_info(CommandContext& ctx) {
  TW_TRY(std::string path, required_option(ctx, "path"));
  TW_TRY(BundleFile f, read_bundle_file(path));
  return to_value(f);
}

// The constructors take the name typed by the user and the handler. The handlers have internal
// linkage, so they have to be registered in this same file.
const Registrar reg_profile_get("profile-get", profile_get);
const Registrar reg_profile_set("profile-set", profile_set);
const Registrar reg_company_get("company-get", company_get);
const Registrar reg_company_set("company-set", company_set);
const Registrar reg_profile_publish("profile-publish", profile_publish);
const Registrar reg_profile_fetch("profile-fetch", profile_fetch);
const Registrar reg_cards_merge("cards-merge", cards_merge);
const Registrar reg_cards_fill("cards-fill", cards_fill);
const Registrar reg_cards_delete("cards-delete", cards_delete);
const Registrar reg_cards_pause("cards-pause", cards_pause);
const Registrar reg_cards_resume("cards-resume", cards_resume);
const Registrar reg_cards_paused("cards-paused", cards_paused);
const Registrar reg_cards_export("cards-export", cards_export);
const Registrar reg_cards_import("cards-import", cards_import);
const Registrar reg_cards_bundle_info("cards-bundle-info", cards_bundle_info);

}  // namespace
}  // namespace tw::cli
