// identity_status, identity_create, identity_import, identity_unlock, identity_export_nsec.
#include "commands/dispatch.hpp"
#include "commands/session.hpp"
#include "crypto/event.hpp"
#include "crypto/keys.hpp"
#include "keystore/keystore.hpp"

namespace tw::app {
namespace {

Answer identity_status_cmd(CommandContext& c) {
  // Only the data directory is read here, yet the database lock is taken: identity_create writes
  // the keystore while holding it, so the status cannot be read halfway through that write.
  TW_TRY(auto db, c.state.db.lock());
  TW_TRY(IdentityStatus st, identity_status(c.state.data_dir));
  return answer(to_json(st));
}

Answer identity_create(CommandContext& c) {
  TW_TRY(SecretText password, password_arg(c.args, "password"));
  TW_TRY(std::string label, c.args.text("label"));
  // No other program's key may appear between the look and the write. Another program's key
  // write is waited for before the database is taken, so other commands go on meanwhile.
  TW_TRY(FileLock lock, lock_keystore(c.state.data_dir));
  TW_TRY(auto db, c.state.db.lock());
  // An existing keystore stops the command before a new key is generated. The test belongs after
  // both locks; made earlier, its result could be out of date by the time of the write.
  if (keystore_exists(c.state.data_dir))
    return errf("keystore уже есть: {}. Импортируйте другой nsec или удалите файл вручную",
                keystore_path(c.state.data_dir).string());
  KeyPair fresh = KeyPair::generate();
  // The keystore file is written first and the metadata is saved from the file just created. If
  // the write fails, the database has no record of a key that does not exist.
  TW_TRY(KeystoreCreated created, keystore_create(c.state.data_dir, fresh.secret(), password.view(), label));
  TW_CHECK(identity_meta_save(*db, created.file));
  const IdentityStatus status = identity_summary(created.file, created.path);
  // Set only after both writes have succeeded, so a failed creation leaves the session as it was.
  session_set(c.state, password.view());
  OJson o = OJson::object();
  o["status"] = to_json(status);
  o["nsec"] = created.nsec;
  o["recoveryHint"] =
      "Сохраните nsec офлайн. Он — единственный способ восстановить ключ: файл keystore защищён паролем, но nsec "
      "работает без него.";
  // The answer has to be built before the wipe. get_ref gives the string inside o itself, so
  // secure_zero overwrites it in place; done earlier, the caller would receive zero bytes instead
  // of the key.
  Answer a = answer(o);
  std::string& nsec = o["nsec"].get_ref<std::string&>();
  secure_zero(nsec.data(), nsec.size());
  return a;
}

Answer identity_import(CommandContext& c) {
  // The imported key is read through password_arg, like the password, so it is held as SecretText
  // rather than as a plain string.
  TW_TRY(SecretText secret, password_arg(c.args, "secret"));
  TW_TRY(SecretText password, password_arg(c.args, "password"));
  TW_TRY(std::string label, c.args.text("label"));
  // As identity_create: the keystore's lock (taken again inside for free) before the database.
  TW_TRY(FileLock lock, lock_keystore(c.state.data_dir));
  TW_TRY(auto db, c.state.db.lock());
  TW_TRY(IdentityStatus st, keystore_import(*db, c.state.data_dir, secret.view(), password.view(), label));
  // Reached only when the import succeeded; a rejected key or a failed write leaves the session
  // password unchanged.
  session_set(c.state, password.view());
  return answer(to_json(st));
}

// Steps shared by identity_unlock and identity_export_nsec: the guard, then the keystore.
struct Opened {
  // Kept beside the keys so that identity_unlock can build its summary from the very file that was
  // unlocked, without loading it again.
  KeystoreFile file;
  KeyPair keys;
};

// session_password comes first, so a password it refuses never gets as far as loading or unlocking
// the keystore. Each step returns its own error, and both callers hold the database lock
// throughout.
Result<Opened> open_guarded(CommandContext& c, const SecretText& given) {
  TW_TRY(SecretText password, session_password(c.state, given.view()));
  TW_TRY(KeystoreFile file, keystore_load(c.state.data_dir));
  TW_TRY(KeyPair keys, keystore_unlock(file, password.view()));
  return Opened{std::move(file), std::move(keys)};
}

Answer identity_unlock(CommandContext& c) {
  TW_TRY(SecretText given, password_arg(c.args, "password"));
  TW_TRY(auto db, c.state.db.lock());
  TW_TRY(Opened o, open_guarded(c, given));
  // The unlocked keys are not used: that they opened at all is the proof that the password fits.
  // The answer describes the keystore and leaves the secret out.
  return answer(to_json(identity_summary(o.file, keystore_path(c.state.data_dir))));
}

Answer identity_export_nsec(CommandContext& c) {
  TW_TRY(SecretText given, password_arg(c.args, "password"));
  TW_TRY(auto db, c.state.db.lock());
  TW_TRY(Opened o, open_guarded(c, given));
  std::string nsec = nsec_encode(o.keys.secret());
  // Same order as in identity_create: the answer is made while nsec still has its text, and then
  // the local copy is wiped.
  Answer a = answer(Json(nsec));
  secure_zero(nsec.data(), nsec.size());
  return a;
}

}  // namespace

void register_identity_commands(CommandTable& t) {
  t["identity_status"] = {Mode::Sync, identity_status_cmd};
  t["identity_create"] = {Mode::Async, identity_create};
  t["identity_import"] = {Mode::Async, identity_import};
  t["identity_unlock"] = {Mode::Async, identity_unlock};
  t["identity_export_nsec"] = {Mode::Async, identity_export_nsec};
}

}  // namespace tw::app
