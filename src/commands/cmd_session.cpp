// lock_status, unlock_session, lock_session, session_autolock_get, session_autolock_set.
#include "commands/dispatch.hpp"
#include "commands/session.hpp"
#include "commands/watcher.hpp"
#include "crypto/keys.hpp"
#include "db/db.hpp"
#include "keystore/keystore.hpp"
#include "actions/settings.hpp"

namespace tw::app {
namespace {

Answer lock_status(CommandContext& c) {
  bool unlocked = false;
  // A poisoned session counts as locked: unlocked stays false and the command goes on. The guard
  // lives only inside this if, so the session is free again before the database is taken.
  if (auto s = c.state.session.lock_unless_poisoned()) unlocked = (*s)->has_value();
  TW_TRY(auto db, c.state.db.lock());
  TW_TRY(IdentityStatus st, identity_status(c.state.data_dir));
  Json o = Json::object();
  o["keystore"] = st.exists;
  o["npub"] = st.npub ? Json(*st.npub) : Json(nullptr);
  o["pubkey"] = st.pubkey ? Json(*st.pubkey) : Json(nullptr);
  o["unlocked"] = unlocked;
  return answer(o);
}

// The password is proved by opening the keystore with it. A wrong one returns there, before the
// session is set or the watcher started.
Answer unlock_session(CommandContext& c) {
  TW_TRY(std::string password, c.args.text("password"));
  SecretText pw(password);
  // pw must already hold its own copy here, since the lines below read it after the plain argument
  // is overwritten.
  secure_zero(password.data(), password.size());
  TW_TRY(KeyPair keys, keystore_open(c.state.data_dir, pw.view()));
  const std::string pubkey = pubkey_hex(keys);
  session_set(c.state, pw.view());
  TW_CHECK(start_watcher(c.state));
  Json o = Json::object();
  o["pubkey"] = pubkey;
  o["unlocked"] = true;
  return answer(o);
}

Answer lock_session(CommandContext& c) {
  session_clear(c.state);
  stop_watcher(c.state);
  return answer_null();
}

Answer autolock_get(CommandContext& c) {
  const int64_t v = c.state.autolock_secs.load();
  Json o = Json::object();
  o["default"] = kAutolockDefaultSecs;
  o["max"] = kAutolockMax;
  o["min"] = kAutolockMin;
  // A negative stored value is shown as 0, so -1 becomes 0 and 300 stays 300.
  o["seconds"] = v < 0 ? 0 : v;
  return answer(o);
}

Answer autolock_set(CommandContext& c) {
  TW_TRY(int64_t seconds, c.args.i64("seconds"));
  // The clamped value is what gets saved, used and answered, so the page can see when its number
  // was changed.
  const int64_t value = clamp_autolock(seconds);
  {
    TW_TRY(auto db, c.state.db.lock());
    TW_TRY(Stmt st, db->prepare("INSERT INTO meta(key, value) VALUES ('session_autolock_secs', ?1)\n"
                                "ON CONFLICT(key) DO UPDATE SET value = ?1"));
    st.bind(1, std::to_string(value));
    TW_CHECK(st.run());
  }
  // Set only after the row is written: if the write fails, the running value still agrees with the
  // table.
  c.state.autolock_secs.store(value);
  Json o = Json::object();
  o["seconds"] = value;
  return answer(o);
}

}  // namespace

void register_session_commands(CommandTable& t) {
  t["lock_status"] = {Mode::Sync, lock_status};
  t["unlock_session"] = {Mode::Sync, unlock_session};
  t["lock_session"] = {Mode::Sync, lock_session};
  t["session_autolock_get"] = {Mode::Sync, autolock_get};
  t["session_autolock_set"] = {Mode::Sync, autolock_set};
}

}  // namespace tw::app
