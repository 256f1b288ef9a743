// blob_status, blob_set, blob_ensure; files_rate_get, files_rate_set, workers_auto;
// chunks_gc, chunks_gc_last, ipfs_gc.
#include "commands/dispatch.hpp"
#include "commands/pack_lock.hpp"
#include "commands/session.hpp"
#include "db/access.hpp"
#include "db/meta.hpp"
#include "files/blob_config.hpp"
#include "files/blob_store.hpp"
#include "files/gc.hpp"
#include "files/transfer.hpp"
#include "util/text.hpp"

namespace tw::app {
namespace {

// The desktop writes a report's absent skip reason as null.
OJson with_reason(OJson o) {
  // Only a missing key is filled in; a reason already present is kept. Callers can therefore read
  // the key without testing for it.
  if (!o.contains("skippedReason")) o["skippedReason"] = nullptr;
  return o;
}

// Reports the stored configuration without changing it. With nothing stored, the answer holds
// "configured": false and no other key, so the other fields must be read only after checking that
// one.
Answer blob_status(CommandContext& c) {
  TW_TRY(auto password, opt_password_arg(c.args, "password"));
  TW_TRY(auto db, c.state.db.lock());
  TW_TRY(KeyPair keys, open_session_keys(c.state, view_of(password)));
  TW_TRY(auto loaded, load_blob_config(*db, keys.secret()));
  Json o = Json::object();
  o["configured"] = loaded.has_value();
  if (loaded) {
    o["store"] = serialize_store_descriptor(store_descriptor_of(loaded->first));
    // For the secret key and the token the answer says only whether they are set; their values are
    // not put into it.
    o["hasSecretKey"] = !loaded->second.secret_key.empty();
    o["hasToken"] = !loaded->second.token.empty();
  }
  return answer(o);
}

// Edits the configuration rather than replacing it: the current one is loaded, the arguments that
// were given are laid over it, and the result is saved once at the end. Any error on the way
// returns before that save.
Answer blob_set(CommandContext& c) {
  TW_TRY(SecretText password, password_arg(c.args));
  TW_TRY(std::string kind, c.args.text("kind"));
  // Declared up front because the two tables below hold pointers to these variables, which lets
  // loops replace a run of near-identical ifs.
  std::optional<std::string> dir, endpoint, region, bucket, prefix, base, access_key, proxy, api, gateway;
  std::optional<SecretText> secret_key, token;
  TW_TRY(dir, c.args.opt_text("dir"));
  TW_TRY(endpoint, c.args.opt_text("endpoint"));
  TW_TRY(region, c.args.opt_text("region"));
  TW_TRY(bucket, c.args.opt_text("bucket"));
  TW_TRY(prefix, c.args.opt_text("prefix"));
  TW_TRY(base, c.args.opt_text("base"));
  TW_TRY(access_key, c.args.opt_text("accessKey"));
  TW_TRY(secret_key, opt_password_arg(c.args, "secretKey"));
  TW_TRY(token, opt_password_arg(c.args, "token"));
  TW_TRY(proxy, c.args.opt_text("proxy"));
  TW_TRY(api, c.args.opt_text("api"));
  TW_TRY(gateway, c.args.opt_text("gateway"));
  TW_TRY(std::optional<bool> path_style, c.args.opt_bool("pathStyle"));
  TW_TRY(std::optional<bool> pin, c.args.opt_bool("pin"));
  TW_TRY(std::optional<bool> presign, c.args.opt_bool("presign"));
  TW_TRY(std::optional<uint64_t> presign_secs, c.args.opt_u64("presignSecs"));
  if (kind != "local" && kind != "s3" && kind != "http" && kind != "ipfs")
    return err("kind должен быть local, s3, http или ipfs");

  TW_TRY(auto db, c.state.db.lock());
  TW_TRY(KeyPair keys, open_session_keys(c.state, password.view()));
  // This is the base of the edit: a field whose argument is absent keeps the value it has here.
  // Only kind is required and always overwritten.
  BlobConfig cfg = blob_config_to_edit(*db, keys.secret());
  cfg.kind = kind;
  // Pairs each plain text argument with the field it sets. The loop tests whether the argument was
  // given, not whether it has text, so an empty prefix overwrites the old one while a missing
  // prefix leaves it alone.
  const std::pair<std::optional<std::string>*, std::string*> texts[] = {
      {&dir, &cfg.dir},       {&region, &cfg.region},         {&bucket, &cfg.bucket},
      {&prefix, &cfg.prefix}, {&access_key, &cfg.access_key},
  };
  for (const auto& [given, member] : texts)
    if (*given) *member = **given;
  // URLs go through blob_config_set_url by name instead of plain assignment, because it can refuse
  // a value. The refusal ends the command with cfg changed only in memory.
  const std::pair<const char*, std::optional<std::string>*> urls[] = {
      {"endpoint", &endpoint}, {"base", &base}, {"api", &api}, {"gateway", &gateway}, {"proxy", &proxy}};
  for (const auto& [name, given] : urls)
    if (*given) TW_CHECK(blob_config_set_url(cfg, name, **given));
  if (path_style) cfg.path_style = *path_style;
  if (pin) cfg.pin = *pin;
  if (presign) cfg.presign = *presign;
  // Raised to at least 1: a given 0 becomes 1, while 600 stays 600. A missing argument leaves the
  // loaded value untouched.
  if (presign_secs) cfg.presign_secs = std::max<uint64_t>(*presign_secs, 1);
  // The views point into secret_key and token, so those must outlive the save. A missing secret
  // and an empty one both become an empty view and cannot be told apart from here on.
  const std::string_view sk = secret_key ? secret_key->view() : std::string_view();
  const std::string_view tk = token ? token->view() : std::string_view();
  // Both secrets are checked before anything is written, so a bad token cannot leave a new secret
  // key stored without it.
  TW_CHECK(hidden_secret_check("secretKey", sk));
  TW_CHECK(hidden_secret_check("token", tk));
  TW_CHECK(save_blob_config(*db, keys.secret(), cfg, sk, tk));
  Json o = Json::object();
  // Asked of the database after the save, not worked out from this call's arguments, which say
  // nothing about secrets stored earlier.
  o["hasSecrets"] = blob_config_has_secrets(*db);
  o["ok"] = true;
  o["store"] = serialize_store_descriptor(store_descriptor_of(cfg));
  return answer(o);
}

Answer blob_ensure(CommandContext& c) {
  TW_TRY(SecretText password, password_arg(c.args));
  TW_TRY(KeyPair keys, open_session_keys(c.state, password.view()));
  // Lives outside the block so the configuration survives the database guard. The guard ends with
  // the block, and ensure_blob_store then works on the loaded copy without holding up other
  // commands.
  std::optional<std::pair<BlobConfig, Secrets>> loaded;
  {
    TW_TRY(auto db, c.state.db.lock());
    TW_TRY(loaded, load_blob_config(*db, keys.secret()));
  }
  if (!loaded) return err("хранилище не настроено");
  TW_TRY(std::string line, ensure_blob_store(loaded->first, loaded->second));
  return answer(Json(line));
}

// Shared by the getter and the setter so both answer in one shape, with the default and the
// maximum beside the current rate.
Json rate_info(uint64_t kbps) {
  Json o = Json::object();
  o["default"] = kDefaultRateKbps;
  o["max"] = kMaxRateKbps;
  o["rateLimitKbps"] = kbps;
  return o;
}

Answer files_rate_get(CommandContext& c) {
  TW_TRY(auto db, c.state.db.lock());
  return answer(rate_info(read_rate_limit(*db)));
}

Answer files_rate_set(CommandContext& c) {
  TW_TRY(uint64_t kbps, c.args.u64("kbps"));
  TW_TRY(auto db, c.state.db.lock());
  // The answer carries the value set_rate_limit returned, not the one requested, so the caller
  // sees what took effect.
  TW_TRY(uint64_t stored, set_rate_limit(*db, kbps));
  return answer(rate_info(stored));
}

Answer workers_auto(CommandContext& c) {
  TW_TRY(auto password, opt_password_arg(c.args, "password"));
  TW_TRY(std::optional<uint64_t> probe_kb, c.args.opt_u64("probeKb"));
  TW_TRY(bool apply, c.args.boolean("apply"));
  TW_TRY(KeyPair keys, open_session_keys(c.state, view_of(password)));
  LockedDb access(c.state.db);
  // The probe gets a pointer to the secret inside keys, so keys must stay in scope until it
  // returns. It also gets the LockedDb instead of a guard held here, which leaves it to decide
  // when the database is taken. A missing probeKb becomes 256.
  TW_TRY(WorkersProbeReport r, probe_store_throughput(access, &keys.secret(), probe_kb.value_or(256), apply));
  return answer(workers_probe_report_to_json(r));
}

Answer chunks_gc(CommandContext& c) {
  TW_TRY(bool dry_run, c.args.boolean("dryRun"));
  // Taken before the database, so a refused pack lock is answered without waiting for it. The lock
  // is held in this variable until the function returns and so covers the whole collection.
  auto lock = desktop_pack_lock(c.state, LockMode::exclusive);
  if (!lock) {
    // Failing to get the lock is answered as a normal report with skippedReason filled in, not as
    // an error. Callers must look at that field before reading the report as a finished run.
    ChunkGcReport busy;
    busy.dry_run = dry_run;
    busy.skipped_reason = lock.error();
    return answer(with_reason(chunk_gc_report_to_json(busy)));
  }
  TW_TRY(auto db, c.state.db.lock());
  return answer(with_reason(chunk_gc_report_to_json(collect_chunk_garbage(*db, c.state.data_dir, dry_run,
                                                                          kChunkGcMinAge))));
}

Answer chunks_gc_last(CommandContext& c) {
  std::optional<std::string> text;
  {
    // Only the text is copied out under the lock; parsing happens after the database is released.
    TW_TRY(auto db, c.state.db.lock());
    text = meta_get(*db, "chunks_gc_report");
  }
  if (!text) return answer_null();
  auto r = chunk_gc_report_from_text(*text);
  // A stored report that no longer parses is answered like one that was never stored: null, with
  // no error.
  if (!r) return answer_null();
  return answer(with_reason(chunk_gc_report_to_json(*r)));
}

Answer ipfs_gc(CommandContext& c) {
  TW_TRY(auto password, opt_password_arg(c.args, "password"));
  TW_TRY(bool dry_run, c.args.boolean("dryRun"));
  TW_TRY(bool repo_gc, c.args.boolean("repoGc"));
  TW_TRY(KeyPair keys, open_session_keys(c.state, view_of(password)));
  LockedDb access(c.state.db);
  // Like workers_auto, passes the LockedDb and a pointer to the secret, so keys must outlive the
  // call.
  TW_TRY(IpfsGcReport r, ipfs_pin_gc(access, &keys.secret(), dry_run, repo_gc, std::nullopt));
  return answer(with_reason(ipfs_gc_report_to_json(r)));
}

}  // namespace

void register_files_commands(CommandTable& t) {
  t["blob_status"] = {Mode::Async, blob_status};
  t["blob_set"] = {Mode::Async, blob_set};
  t["blob_ensure"] = {Mode::Async, blob_ensure};
  t["files_rate_get"] = {Mode::Sync, files_rate_get};
  t["files_rate_set"] = {Mode::Sync, files_rate_set};
  t["chunks_gc_last"] = {Mode::Sync, chunks_gc_last};
  t["workers_auto"] = {Mode::Async, workers_auto};
  t["chunks_gc"] = {Mode::Async, chunks_gc};
  t["ipfs_gc"] = {Mode::Async, ipfs_gc};
}

}  // namespace tw::app
