// notify_settings_get/set, ui_prefs_get/set, settings_get/set, pow_bits_set.
#include "actions/settings.hpp"
#include "commands/dispatch.hpp"
#include "db/meta.hpp"

namespace tw::app {
namespace {

Answer notify_get(CommandContext& c) {
  TW_TRY(auto db, c.state.db.lock());
  return answer(to_json(notify_settings_load(*db)));
}

// Stops at the first field that is not a readable boolean and reports it under the argument's key,
// so a partly filled record is never returned.
Result<NotifySettings> notify_from(const Args& args, const char* key, const Json& v) {
  Fields f{v};
  NotifySettings n;
  // Slots and names are paired by index. A new setting needs an entry at the same place in both
  // arrays and a larger loop bound.
  bool* slots[5] = {&n.desktop, &n.chat, &n.requests, &n.quals, &n.sound};
  const char* names[5] = {"desktop", "chat", "requests", "quals", "sound"};
  for (int i = 0; i < 5; ++i) {
    auto b = f.boolean(names[i]);
    if (!b) return args.fail(key, b.error());
    *slots[i] = *b;
  }
  return n;
}

// The object is fully parsed before the database is taken, so a bad one changes nothing. The
// answer is loaded back after the save and shows what is really stored.
Answer notify_set(CommandContext& c) {
  TW_TRY(Json raw, c.args.object("settings"));
  TW_TRY(NotifySettings n, notify_from(c.args, "settings", raw));
  TW_TRY(auto db, c.state.db.lock());
  TW_CHECK(notify_settings_save(*db, n));
  return answer(to_json(notify_settings_load(*db)));
}

Answer prefs_get(CommandContext& c) {
  TW_TRY(auto db, c.state.db.lock());
  return answer(ui_prefs_to_json(ui_prefs_load(*db, c.state.data_dir)));
}

// A partial update: an argument left out is not written. With none given, the command just returns
// the current preferences.
Answer prefs_set(CommandContext& c) {
  TW_TRY(auto role, c.args.opt_text("role"));
  TW_TRY(auto step, c.args.opt_i64("wizardStep"));
  TW_TRY(auto wizard_role, c.args.opt_text("wizardRole"));
  TW_TRY(auto done, c.args.opt_bool("wizardDone"));
  TW_TRY(auto db, c.state.db.lock());
  if (role) TW_CHECK(ui_role_set(*db, *role));
  // One wizard argument is enough for the call, and the others go along as empty optionals. A
  // wizardStep of 2 alone passes 2, nothing, nothing.
  if (step || wizard_role || done) {
    // Only a view, so wizard_role has to live until ui_wizard_set returns.
    std::optional<std::string_view> wr;
    if (wizard_role) wr = *wizard_role;
    TW_CHECK(ui_wizard_set(*db, step, wr, done));
  }
  return answer(ui_prefs_to_json(ui_prefs_load(*db, c.state.data_dir)));
}

// Returns each meta row but the schema version, including those written by other commands, such as
// session_autolock_secs and pow_bits. Values stay text even when they hold numbers.
Answer settings_get(CommandContext& c) {
  TW_TRY(auto db, c.state.db.lock());
  TW_TRY(Stmt st, db->prepare("SELECT key, value FROM meta WHERE key != 'schema_version' ORDER BY key"));
  OJson o = OJson::object();
  for (;;) {
    TW_TRY(bool row, st.step());
    if (!row) break;
    o[st.text(0)] = st.text(1);
  }
  return answer(o);
}

Answer settings_set(CommandContext& c) {
  TW_TRY(std::string key, c.args.text("key"));
  TW_TRY(std::string value, c.args.text("value"));
  TW_TRY(auto db, c.state.db.lock());
  // The upsert makes a repeated call replace the value instead of failing on the existing key.
  TW_TRY(Stmt st, db->prepare("INSERT INTO meta(key, value) VALUES (?1, ?2)\n"
                              "ON CONFLICT(key) DO UPDATE SET value = ?2"));
  st.bind(1, key).bind(2, value);
  TW_CHECK(st.run());
  return answer_null();
}

Answer pow_bits_set(CommandContext& c) {
  TW_TRY(auto bits, c.args.opt_u32("bits"));
  TW_TRY(auto db, c.state.db.lock());
  // No bits removes the row, which is not the same as storing 0: 0 is kept as the text "0", and 20
  // as "20".
  if (!bits) {
    TW_CHECK(db->exec("DELETE FROM meta WHERE key = 'pow_bits'"));
  } else {
    TW_TRY(Stmt st, db->prepare("INSERT INTO meta(key, value) VALUES ('pow_bits', ?1)\n"
                                "ON CONFLICT(key) DO UPDATE SET value = ?1"));
    st.bind(1, std::to_string(*bits));
    TW_CHECK(st.run());
  }
  return answer_null();
}

}  // namespace

void register_settings_commands(CommandTable& t) {
  t["notify_settings_get"] = {Mode::Sync, notify_get};
  t["notify_settings_set"] = {Mode::Sync, notify_set};
  t["ui_prefs_get"] = {Mode::Sync, prefs_get};
  t["ui_prefs_set"] = {Mode::Sync, prefs_set};
  t["settings_get"] = {Mode::Sync, settings_get};
  t["settings_set"] = {Mode::Sync, settings_set};
  t["pow_bits_set"] = {Mode::Sync, pow_bits_set};
}

}  // namespace tw::app
