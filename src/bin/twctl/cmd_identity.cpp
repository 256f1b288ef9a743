// identity-status, identity-create, identity-import, identity-nsec.
#include <cstdio>

#include "bin/twctl/command.hpp"
#include "bin/twctl/options.hpp"
#include "crypto/event.hpp"
#include "keystore/keystore.hpp"

namespace tw::cli {
namespace {

// Reports the keystore's state, creates or imports a key, and reveals the stored nsec. The
// handlers that read secrets set up a WipeOptions first; its destructor zeroes the secret options
// in the CommandContext on each way out of the handler. It does not reach local copies, which the
// handlers zero with secure_zero after use. status_value gives status, create and import the same
// Json form.
Json status_value(const IdentityStatus& s) { return to_generic(to_json(s)); }

// Overwrites the secret options in the context once a handler has read them.
struct WipeOptions {
  CommandContext& ctx;
  ~WipeOptions() {
    for (const char* name : {"password", "secret", "nsec"}) {
      // Options that were not given are skipped. The others keep their entry and length; only
      // their bytes become zero.
      auto it = ctx.options.find(name);
      if (it != ctx.options.end()) secure_zero(it->second.data(), it->second.size());
    }
  }
};

Result<Json> identity_status_cmd(CommandContext& ctx) {
  TW_TRY(IdentityStatus s, identity_status(ctx.data_dir));
  return status_value(s);
}

Result<Json> identity_create_cmd(CommandContext& ctx) {
  // Declared before the first TW_TRY, so an early return wipes the options too.
  WipeOptions wipe{ctx};
  TW_TRY(std::string password, required_option(ctx, "password"));
  std::string label = option_text(ctx, "label").value_or("личный узел");
  // No other program's key may appear between the look and the write.
  TW_TRY(FileLock lock, lock_keystore(ctx.data_dir));
  // An existing keystore is never replaced by this command; the user has to import or delete the
  // file by hand.
  if (keystore_exists(ctx.data_dir))
    return errf("keystore уже есть: {}. Импортируйте другой nsec или удалите файл вручную",
                keystore_path(ctx.data_dir).string());
  KeyPair fresh = KeyPair::generate();
  TW_TRY(KeystoreCreated created, keystore_create(ctx.data_dir, fresh.secret(), password, label));
  secure_zero(password.data(), password.size());
  TW_CHECK(identity_meta_save(ctx.db, created.file));
  IdentityStatus status = identity_summary(created.file, created.path);
  // Goes to stderr, apart from the Json reply, which carries the same nsec.
  std::fprintf(stderr, "ВНИМАНИЕ: nsec показывается один раз — сохраните его офлайн:\n%s\n", created.nsec.c_str());
  std::fflush(stderr);
  Json out = Json::object();
  out["nsec"] = created.nsec;
  out["recoveryHint"] =
      "Сохраните nsec офлайн. Он — единственный способ восстановить ключ: файл keystore защищён паролем, но nsec "
      "работает без него.";
  out["status"] = status_value(status);
  return out;
}

Result<Json> identity_import_cmd(CommandContext& ctx) {
  WipeOptions wipe{ctx};
  auto secret = required_option(ctx, "secret");
  // --secret wins when both are given. With neither, the error returned is the one for --nsec.
  if (!secret) secret = required_option(ctx, "nsec");
  if (!secret) return Error{secret.error()};
  TW_TRY(std::string password, required_option(ctx, "password"));
  std::string label = option_text(ctx, "label").value_or("импортированный ключ");
  // The result is kept instead of using TW_TRY, so both wipes below also run when the import
  // fails.
  auto status = keystore_import(ctx.db, ctx.data_dir, *secret, password, label);
  secure_zero(secret->data(), secret->size());
  secure_zero(password.data(), password.size());
  if (!status) return Error{status.error()};
  return status_value(*status);
}

Result<Json> identity_nsec_cmd(CommandContext& ctx) {
  WipeOptions wipe{ctx};
  TW_TRY(std::string password, required_option(ctx, "password"));
  auto nsec = keystore_export_nsec(ctx.data_dir, password);
  secure_zero(password.data(), password.size());
  if (!nsec) return Error{nsec.error()};
  Json out = Json::object();
  out["nsec"] = *nsec;
  // out holds its own copy by now, so zeroing this one does not change the reply.
  secure_zero(nsec->data(), nsec->size());
  return out;
}

const Registrar reg_identity_status("identity-status", identity_status_cmd);
const Registrar reg_create("identity-create", identity_create_cmd);
const Registrar reg_import("identity-import", identity_import_cmd);
const Registrar reg_nsec("identity-nsec", identity_nsec_cmd);

}  // namespace
}  // namespace tw::cli
