// The own cards: profile_get/save, company_get/save; profile_publish, profile_fetch,
// card_fill_from_published, cards_merge; cards_pause/resume/delete/paused;
// cards_export/import/bundle_info.
#include <filesystem>
#include <optional>
#include <string>

#include "actions/bundle.hpp"
#include "actions/cards.hpp"
#include "actions/fill.hpp"
#include "actions/marks.hpp"
#include "actions/merge.hpp"
#include "actions/publish_cards.hpp"
#include "actions/settings.hpp"
#include "commands/dispatch.hpp"
#include "commands/session.hpp"
#include "crypto/keys.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw::app {
namespace {

// ---- editing ----

// Members of an input form: a missing optional member takes its default; one that is
// present must have the member's kind.
Result<std::string> text_or_empty(const Fields& f, const char* key) {
  // Only absence gives the default. An explicit null counts as present and goes to the typed
  // reader, unlike the opt_ readers of Args, where null and a missing key are the same.
  if (!f.obj.contains(key)) return std::string();
  return f.str(key);
}
Result<bool> flag_or(const Fields& f, const char* key, bool fallback) {
  if (!f.obj.contains(key)) return fallback;
  return f.boolean(key);
}

// The seven members from headline to salary, except for experienceYears and what follows it, must
// be present; the rest may be left out. Reading stops at the first failure, so a form holding just
// a headline is refused at "about" and no partly filled row gets out.
Result<ProfileRow> profile_input(const Json& v) {
  TW_TRY(const Json* o, as_object(v, "struct ProfileInput"));
  Fields f{*o};
  ProfileRow r;
  TW_TRY(r.headline, f.str("headline"));
  TW_TRY(r.about, f.str("about"));
  TW_TRY(r.roles, f.str("roles"));
  TW_TRY(r.skills, f.str("skills"));
  TW_TRY(r.location, f.str("location"));
  TW_TRY(r.remote, f.boolean("remote"));
  TW_TRY(r.salary, f.str("salary"));
  // Without this member the row keeps the value a new ProfileRow starts with.
  if (o->contains("experienceYears")) {
    TW_TRY(r.experience_years, f.i64("experienceYears"));
  }
  TW_TRY(r.education, text_or_empty(f, "education"));
  TW_TRY(r.employment, text_or_empty(f, "employment"));
  TW_TRY(r.schedule, text_or_empty(f, "schedule"));
  TW_TRY(r.relocation, flag_or(f, "relocation", false));
  TW_TRY(r.languages, text_or_empty(f, "languages"));
  TW_TRY(r.extras, text_or_empty(f, "extras"));
  return r;
}

// Only the name is required. A form of {"name": "A"} gives a row with the other texts empty and
// remote false, and since the whole row is then saved, a caller that wants to keep old values has
// to send them again.
Result<CompanyRow> company_input(const Json& v) {
  TW_TRY(const Json* o, as_object(v, "struct CompanyInput"));
  Fields f{*o};
  CompanyRow r;
  TW_TRY(r.name, f.str("name"));
  TW_TRY(r.legal_name, text_or_empty(f, "legalName"));
  TW_TRY(r.industry, text_or_empty(f, "industry"));
  TW_TRY(r.about, text_or_empty(f, "about"));
  TW_TRY(r.website, text_or_empty(f, "website"));
  TW_TRY(r.domain, text_or_empty(f, "domain"));
  TW_TRY(r.inn, text_or_empty(f, "inn"));
  TW_TRY(r.size, text_or_empty(f, "size"));
  TW_TRY(r.cities, text_or_empty(f, "cities"));
  TW_TRY(r.work_format, text_or_empty(f, "workFormat"));
  TW_TRY(r.directions, text_or_empty(f, "directions"));
  TW_TRY(r.benefits, text_or_empty(f, "benefits"));
  TW_TRY(r.salary_range, text_or_empty(f, "salaryRange"));
  TW_TRY(r.remote, flag_or(f, "remote", false));
  return r;
}

// The worker card as the UI reads it; none without a row.
Result<std::optional<OJson>> read_profile_view(Db& db) {
  // The numbers below are positions in this SELECT, while the order of the assignments sets the
  // order of the members in the answer. The two differ: about is written second but read from
  // column 8, and updated_at is column 7 but written last. Add new columns at the end, or renumber
  // the reads.
  TW_TRY(Stmt st, db.prepare("SELECT did, headline, roles, skills, location, remote, salary, updated_at, about, "
                             "experience_years, education, employment, schedule, relocation, languages, extras "
                             "FROM profile WHERE id = 1"));
  TW_TRY(bool row, st.step());
  if (!row) return std::optional<OJson>();
  auto text = [&](int col) { return column_text(st, col); };
  OJson o = OJson::object();
  // A null did or updated_at reaches the page as JSON null. The text columns in between go through
  // column_text instead, and an error from it fails the whole read.
  o["did"] = st.is_null(0) ? OJson(nullptr) : OJson(st.text(0));
  TW_TRY(o["headline"], text(1));
  TW_TRY(o["about"], text(8));
  TW_TRY(o["roles"], text(2));
  TW_TRY(o["skills"], text(3));
  TW_TRY(o["location"], text(4));
  TW_TRY(int64_t remote, column_int(st, 5));
  // The flag is kept as an integer; zero is false and any other value is true.
  o["remote"] = remote != 0;
  TW_TRY(o["salary"], text(6));
  TW_TRY(o["experienceYears"], column_int(st, 9));
  TW_TRY(o["education"], text(10));
  TW_TRY(o["employment"], text(11));
  TW_TRY(o["schedule"], text(12));
  TW_TRY(int64_t relocation, column_int(st, 13));
  o["relocation"] = relocation != 0;
  TW_TRY(o["languages"], text(14));
  TW_TRY(o["extras"], text(15));
  o["updatedAt"] = st.is_null(7) ? OJson(nullptr) : OJson(st.text(7));
  return std::optional<OJson>(std::move(o));
}

// The company card as the UI reads it; the empty card without a row.
Result<OJson> read_company_view(Db& db) {
  // Entry i names the member filled from column i of the SELECT, so both lists must change
  // together, along with the loop bound of 13 and the two columns after it. For example, i = 9
  // reads work_format into "workFormat"; remote is column 13 and updated_at column 14.
  static const char* const names[] = {"name",   "legalName", "industry",   "about",      "website",
                                      "domain", "inn",       "size",       "cities",     "workFormat",
                                      "directions", "benefits", "salaryRange"};
  TW_TRY(Stmt st, db.prepare("SELECT name, legal_name, industry, about, website, domain, inn, size, cities, "
                             "work_format, directions, benefits, salary_range, remote, updated_at "
                             "FROM company WHERE id = 1"));
  TW_TRY(bool row, st.step());
  OJson o = OJson::object();
  for (int i = 0; i < 13; ++i) {
    if (row) {
      TW_TRY(o[names[i]], column_text(st, i));
    } else {
      // Without a row the same members are still written, so the page finds one shape in both
      // cases, with remote false and updatedAt null.
      o[names[i]] = "";
    }
  }
  bool remote = false;
  if (row) {
    TW_TRY(int64_t v, column_int(st, 13));
    remote = v != 0;
  }
  o["remote"] = remote;
  o["updatedAt"] = row && !st.is_null(14) ? OJson(st.text(14)) : OJson(nullptr);
  return o;
}

Answer profile_get(CommandContext& c) {
  TW_TRY(auto db, c.state.db.lock());
  TW_TRY(auto view, read_profile_view(*db));
  // A missing card is answered as null, not as an error; company_get answers an empty card
  // instead.
  return view ? answer(*view) : answer_null();
}

Answer profile_save(CommandContext& c) {
  TW_TRY(Json raw, c.args.object("input"));
  auto input = profile_input(raw);
  // The form reader knows neither the argument nor the command, so its error is wrapped here to
  // name both. This happens before the database is taken, so a malformed form neither waits for
  // the lock nor writes anything.
  if (!input) return c.args.fail("input", input.error());
  TW_TRY(auto db, c.state.db.lock());
  TW_CHECK(save_profile_row(*db, *input));
  // The answer is read back under the lock still held from the save, so it shows the stored row
  // and not an echo of the form.
  TW_TRY(auto view, read_profile_view(*db));
  if (view) return answer(*view);
  // The row vanished after the write: the defaults of a fresh row.
  OJson o = OJson::object();
  // Members follow the order of read_profile_view, so a member added there belongs here too.
  o["did"] = nullptr;
  for (const char* k : {"headline", "about", "roles", "skills", "location"}) o[k] = "";
  o["remote"] = true;
  o["salary"] = "";
  o["experienceYears"] = 0;
  for (const char* k : {"education", "employment", "schedule"}) o[k] = "";
  o["relocation"] = false;
  o["languages"] = "";
  o["extras"] = "";
  o["updatedAt"] = nullptr;
  return answer(o);
}

Answer company_get(CommandContext& c) {
  TW_TRY(auto db, c.state.db.lock());
  TW_TRY(OJson view, read_company_view(*db));
  return answer(view);
}

Answer company_save(CommandContext& c) {
  TW_TRY(Json raw, c.args.object("input"));
  auto input = company_input(raw);
  // Same wrapping as in profile_save: the failure names "input" and the command, and nothing has
  // been written yet.
  if (!input) return c.args.fail("input", input.error());
  TW_TRY(auto db, c.state.db.lock());
  TW_CHECK(save_company_row(*db, *input));
  TW_TRY(OJson view, read_company_view(*db));
  return answer(view);
}

// ---- publishing, fetch, merge, fill ----
// These and the withdrawals below take the database for each step of the core operation
// (LockedDb), never while mining or while the relays answer.

Answer profile_publish(CommandContext& c) {
  // The arguments are all read before the session is asked for the password, so a malformed call
  // fails without touching the session.
  TW_TRY(SecretText given, password_arg(c.args));
  TW_TRY(auto bits, c.args.opt_u32("powBits"));
  TW_TRY(auto use_cache, c.args.opt_bool("useCache"));
  TW_TRY(auto merge, c.args.opt_bool("merge"));
  TW_TRY(SecretText password, session_password(c.state, given.view()));
  LockedDb access(c.state.db);
  PublishOptions o;
  // The work size stays an optional: when the page sends none, publish_cards receives it unset.
  // The cache and the merge are on unless the page sends false, and auto_retry is fixed on for
  // this command.
  o.pow_bits = bits;
  o.use_cache = use_cache.value_or(true);
  o.auto_retry = true;
  o.merge = merge.value_or(true);
  TW_TRY(PublishReport r, publish_cards(access, c.state.data_dir, password.view(), o));
  return answer(to_json(r));
}

Answer profile_fetch(CommandContext& c) {
  LockedDb access(c.state.db);
  // A database that cannot be had is said first, as by the other commands.
  TW_CHECK(access.with([](Db&) { return ok_status(); }));
  // Keys are optional here: without them the fetch still runs and is given a null pointer. The
  // local holds the keys the pointer refers to, so it has to outlive the call.
  const auto keys = session_keys_if_unlocked(c.state);
  TW_TRY(OwnEventsReport r, fetch_own_events(access, c.state.data_dir, keys ? &*keys : nullptr));
  return answer(to_json(r));
}

Answer card_fill(CommandContext& c) {
  TW_TRY(auto overwrite, c.args.opt_bool("overwrite"));
  TW_TRY(auto remote, c.args.opt_bool("remote"));
  const auto keys = session_keys_if_unlocked(c.state);
  LockedDb access(c.state.db);
  // Both flags default to false, so a call without arguments asks for neither overwriting nor the
  // relays.
  TW_TRY(FillReport r, fill_cards_from_published(access, c.state.data_dir, overwrite.value_or(false),
                                                 remote.value_or(false), keys ? &*keys : nullptr));
  // A card read from the relays is dated by the fetch.
  if (r.source == "relay") r.created_at = rfc3339_now();
  return answer(to_json(r));
}

Answer cards_merge(CommandContext& c) {
  // Both flags default to false: a page that wants a trial run has to send dryRun as true, since
  // leaving it out starts a real merge.
  TW_TRY(auto dry_run, c.args.opt_bool("dryRun"));
  TW_TRY(auto prefer_remote, c.args.opt_bool("preferRemote"));
  const auto keys = session_keys_if_unlocked(c.state);
  LockedDb access(c.state.db);
  TW_TRY(MergeReport r, merge_cards(access, c.state.data_dir, dry_run.value_or(false), prefer_remote.value_or(false),
                                    keys ? &*keys : nullptr));
  return answer(merge_report_to_json(r));
}

// ---- pause, resume, delete ----

Answer cards_pause(CommandContext& c) {
  TW_TRY(std::string side_text, c.args.text("side"));
  TW_TRY(auto kind5, c.args.opt_bool("kind5"));
  TW_TRY(auto reason, c.args.opt_text("reason"));
  // The command takes no password argument, so the session is asked with none given. This comes
  // before parse_side: when both would fail, the page hears of the session first.
  TW_TRY(SecretText password, session_password(c.state, std::nullopt));
  TW_TRY(CardSide side, parse_side(side_text));
  LockedDb access(c.state.db);
  TW_TRY(PauseReport r,
         pause_cards(access, c.state.data_dir, password.view(), side, kind5.value_or(true), reason.value_or("")));
  return answer(to_json(r));
}

// Takes the side alone; like the pause, it relies on the session for the password.
Answer cards_resume(CommandContext& c) {
  TW_TRY(std::string side_text, c.args.text("side"));
  TW_TRY(SecretText password, session_password(c.state, std::nullopt));
  TW_TRY(CardSide side, parse_side(side_text));
  LockedDb access(c.state.db);
  TW_TRY(ResumeReport r, resume_cards(access, c.state.data_dir, password.view(), side));
  return answer(to_json(r));
}

Answer cards_delete(CommandContext& c) {
  TW_TRY(std::string side_text, c.args.text("side"));
  TW_TRY(auto kind5, c.args.opt_bool("kind5"));
  TW_TRY(auto reason, c.args.opt_text("reason"));
  TW_TRY(SecretText password, session_password(c.state, std::nullopt));
  TW_TRY(CardSide side, parse_side(side_text));
  LockedDb access(c.state.db);
  // Defaults match those of cards_pause. The last argument is fixed to Delete, so the page cannot
  // choose another mode through this command.
  TW_TRY(DeleteReport r, delete_cards(access, c.state.data_dir, password.view(), side, kind5.value_or(true),
                                      reason.value_or(""), WithdrawMode::Delete));
  return answer(to_json(r));
}

// One short local read, so the guard is held directly instead of going through LockedDb.
Answer cards_paused(CommandContext& c) {
  TW_TRY(auto db, c.state.db.lock());
  return answer(paused_view_to_json(read_paused_view(*db)));
}

// ---- bundles ----

Answer cards_export(CommandContext& c) {
  TW_TRY(auto given, opt_password_arg(c.args));
  TW_TRY(auto path_arg, c.args.opt_text("path"));
  TW_TRY(auto hint, c.args.opt_text("hint"));
  // The database is locked before the session is asked, which keeps the state's lock order of db,
  // then session. The lock stays held until the export returns.
  TW_TRY(auto db, c.state.db.lock());
  TW_TRY(SecretText password, session_password(c.state, view_of(given)));
  std::optional<std::filesystem::path> path;
  // A blank path counts as none given, so "  " leaves path unset. Trimming is only for this test:
  // " a.json" is passed on with its leading space.
  if (path_arg && !trim_ws(*path_arg).empty()) path = *path_arg;
  TW_TRY(CardsExportReport r,
         export_cards_bundle(*db, c.state.data_dir, password.view(), path, trim_ws(hint.value_or(""))));
  return answer(to_json(r));
}

Answer cards_import(CommandContext& c) {
  TW_TRY(auto given, opt_password_arg(c.args));
  TW_TRY(std::string path, c.args.text("path"));
  TW_TRY(auto overwrite, c.args.opt_bool("overwrite"));
  // Same order as in cards_export: db first, then session, with the database held through the
  // whole import.
  TW_TRY(auto db, c.state.db.lock());
  TW_TRY(SecretText password, session_password(c.state, view_of(given)));
  TW_TRY(CardsImportReport r,
         import_cards_bundle(*db, c.state.data_dir, password.view(), path, overwrite.value_or(false)));
  return answer(to_json(r));
}

// Reads the file only: neither the database nor a password is involved, so it also works while the
// session is locked.
Answer cards_bundle_info(CommandContext& c) {
  TW_TRY(std::string path, c.args.text("path"));
  TW_TRY(BundleFile f, read_bundle_file(path));
  return answer(to_json(f));
}

}  // namespace

// The keys are the names the page calls, and one differs from its function: card_fill answers to
// card_fill_from_published. Local reads and saves are Sync; relay work and the two bundle commands
// that need a password are Async. Assigning through the index means a later registration under the
// same name replaces the earlier one.
void register_card_commands(CommandTable& t) {
  t["profile_get"] = {Mode::Sync, profile_get};
  t["profile_save"] = {Mode::Sync, profile_save};
  t["company_get"] = {Mode::Sync, company_get};
  t["company_save"] = {Mode::Sync, company_save};
  t["profile_publish"] = {Mode::Async, profile_publish};
  t["profile_fetch"] = {Mode::Async, profile_fetch};
  t["card_fill_from_published"] = {Mode::Async, card_fill};
  t["cards_merge"] = {Mode::Async, cards_merge};
  t["cards_paused"] = {Mode::Sync, cards_paused};
  t["cards_bundle_info"] = {Mode::Sync, cards_bundle_info};
  t["cards_pause"] = {Mode::Async, cards_pause};
  t["cards_resume"] = {Mode::Async, cards_resume};
  t["cards_delete"] = {Mode::Async, cards_delete};
  t["cards_export"] = {Mode::Async, cards_export};
  t["cards_import"] = {Mode::Async, cards_import};
}

}  // namespace tw::app
