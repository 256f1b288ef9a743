// blob-set, blob-status, blob-ensure; files-upload; workers-set, workers-get, workers-preset, workers-auto;
// rate-set, rate-get; s3-presign-refresh; files-fetch; chunks-gc, ipfs-gc.
#include "bin/twctl/command.hpp"
#include "bin/twctl/options.hpp"
#include "bin/twctl/secrets.hpp"
#include "exchange/granted_fetch.hpp"
#include "files/blob_config.hpp"
#include "files/blob_store.hpp"
#include "files/gc.hpp"
#include "files/transfer.hpp"
#include "files/upload.hpp"
#include "keystore/keystore.hpp"
#include "records/convert.hpp"
#include "util/num.hpp"
#include "util/text.hpp"

namespace tw::cli {
namespace {

// The local password copy is wiped as soon as the keystore has been tried and before the result is
// looked at, so a failed unlock wipes it too.
Result<KeyPair> unlock_required(CommandContext& ctx) {
  TW_TRY(std::string password, required_option(ctx, "password"));
  auto keys = keystore_open(ctx.data_dir, password);
  secure_zero_string(password);
  return keys;
}

// An optional --password counts only when it is not empty.
Result<std::optional<KeyPair>> unlock_optional(CommandContext& ctx) {
  auto password = option_text(ctx, "password");
  // No password is a valid case here: the caller gets an empty optional and works without keys. A
  // non-empty password that keystore_open rejects is an error and does not fall back to that case.
  if (!password || password->empty()) return std::optional<KeyPair>();
  auto keys = keystore_open(ctx.data_dir, *password);
  secure_zero_string(*password);
  if (!keys) return Error{std::move(keys).error()};
  return std::optional<KeyPair>(std::move(*keys));
}

Result<Json> blob_set(CommandContext& ctx) {
  TW_TRY(KeyPair keys, unlock_required(ctx));
  TW_TRY(std::string kind, required_option(ctx, "kind"));
  if (kind != "local" && kind != "s3" && kind != "http" && kind != "ipfs")
    return err("--kind должен быть local, s3, http или ipfs");
  // Editing starts from the configuration returned here, and only the options given overwrite its
  // members, so the others keep their values. The kind is the exception, being required each time.
  BlobConfig c = blob_config_to_edit(ctx.db, keys.secret());
  c.kind = kind;
  // Pairs option names with pointers into c, so c must stay in place while the table is used.
  // These values are taken as given, whereas the addresses in the next loop pass through
  // blob_config_set_url, which can refuse them.
  const std::pair<const char*, std::string*> texts[] = {
      {"dir", &c.dir},       {"region", &c.region},         {"bucket", &c.bucket},
      {"prefix", &c.prefix}, {"access-key", &c.access_key},
  };
  for (const auto& [name, member] : texts)
    if (auto v = option_text(ctx, name)) *member = *v;
  // A refused address returns at once. The loop stands before the secret key and the token are
  // copied into locals, so that return leaves no such copy unwiped.
  for (const char* name : {"endpoint", "base", "api", "gateway", "proxy"})
    if (auto v = option_text(ctx, name)) TW_CHECK(blob_config_set_url(c, name, *v));
  if (option_present(ctx, "no-pin")) c.pin = false;
  // Only the exact text "false" turns this off; "0" turns it on.
  if (auto v = option_text(ctx, "path-style")) c.path_style = *v != "false";
  if (option_present(ctx, "presign")) c.presign = true;
  // Applied after --presign, so it wins when both are given.
  if (option_present(ctx, "no-presign")) c.presign = false;
  if (auto v = option_u64(ctx, "presign-secs")) c.presign_secs = *v;
  // An absent option and an empty one both become "", so save_blob_config cannot tell them apart.
  std::string secret_key = option_text(ctx, "secret-key").value_or("");
  std::string token = option_text(ctx, "token").value_or("");
  // From here to the wiping there is no early return: a refusal is carried in hidden and then in
  // saved. The token is checked only when the secret key passed, and nothing is saved when either
  // is refused.
  Status hidden = hidden_secret_check("--secret-key", secret_key);
  if (hidden) hidden = hidden_secret_check("--token", token);
  auto saved = hidden ? save_blob_config(ctx.db, keys.secret(), c, secret_key, token) : std::move(hidden);
  secure_zero_string(secret_key);
  secure_zero_string(token);
  // The option map holds its own copies of both secrets, so wiping the locals is not enough. The
  // result is checked only afterwards, which keeps the wiping in place for a failed save.
  for (const char* name : {"secret-key", "token"})
    if (auto it = ctx.options.find(name); it != ctx.options.end()) secure_zero_string(it->second);
  TW_CHECK(saved);
  return records::Object()
      .add("ok", true)
      .add("store", serialize_store_descriptor(store_descriptor_of(c)))
      .add("hasSecrets", blob_config_has_secrets(ctx.db))
      .value();
}

// With a password the secrets are loaded too, and the answer tells as two booleans whether each is
// set, without their values. Without one only the stored configuration is read and those two
// members are left out.
Result<Json> blob_status(CommandContext& ctx) {
  TW_TRY(std::optional<KeyPair> keys, unlock_optional(ctx));
  if (keys) {
    TW_TRY(auto loaded, load_blob_config(ctx.db, keys->secret()));
    if (!loaded) return records::Object().add("configured", false).value();
    return records::Object()
        .add("configured", true)
        .add("store", serialize_store_descriptor(store_descriptor_of(loaded->first)))
        .add("hasSecretKey", !loaded->second.secret_key.empty())
        .add("hasToken", !loaded->second.token.empty())
        .value();
  }
  auto stored = read_blob_config(ctx.db);
  if (!stored) return records::Object().add("configured", false).value();
  return records::Object().add("configured", true).add("store", serialize_store_descriptor(store_descriptor_of(*stored))).value();
}

Result<Json> blob_ensure(CommandContext& ctx) {
  TW_TRY(KeyPair keys, unlock_required(ctx));
  TW_TRY(auto loaded, load_blob_config(ctx.db, keys.secret()));
  // An empty optional means that nothing is configured, as opposed to a failed load, which TW_TRY
  // has already returned. blob_status answers the same case with configured false, but here there
  // is nothing to work on.
  if (!loaded) return err("хранилище не настроено: blob-set");
  TW_TRY(std::string store, ensure_blob_store(loaded->first, loaded->second));
  return records::Object().add("ok", true).add("store", store).value();
}

// An absent option and one that is not a number give the same nullopt, and surrounding blanks are
// ignored: " 8 " gives 8, "abc" gives nothing.
std::optional<uint64_t> trimmed_u64(CommandContext& ctx, const char* name) {
  auto v = option_text(ctx, name);
  if (!v) return std::nullopt;
  auto n = parse_u64(trim_ws(*v));
  if (!n) return std::nullopt;
  return *n;
}

// The first number is the upload count and the second the download count. Both have the same type,
// so a swapped pair would still compile.
Json worker_counts(std::pair<uint64_t, uint64_t> c) {
  return records::Object().add("uploadWorkers", c.first).add("downloadWorkers", c.second);
}

Result<Json> workers_set(CommandContext& ctx) {
  auto up = trimmed_u64(ctx, "upload");
  auto down = trimmed_u64(ctx, "download");
  // Fails only when neither option gives a number. With --upload abc --download 4 the upload count
  // is passed as nullopt and the download count as 4.
  if (!up && !down) return err("укажите --upload N и/или --download N");
  TW_TRY(auto counts, set_worker_counts(ctx.db, up, down));
  return worker_counts(counts);
}

Result<Json> workers_get(CommandContext& ctx) {
  return worker_counts({read_worker_count(ctx.db, "upload_workers"), read_worker_count(ctx.db, "download_workers")});
}

Result<Json> workers_preset(CommandContext& ctx) {
  TW_TRY(std::string name, required_option(ctx, "name"));
  auto preset = parse_workers_preset(name);
  if (!preset) return err("неизвестный пресет: economy | normal | fast");
  std::optional<uint64_t> up = preset->first, down = preset->second;
  auto only = option_keyword(ctx, "only");
  // The direction not named is reset to nullopt, so --only upload passes just the preset's first
  // number on. Without --only both numbers are passed.
  if (only) {
    if (*only == "upload" || *only == "загрузка") down.reset();
    else if (*only == "download" || *only == "скачивание") up.reset();
    else return errf("--only должен быть upload или download (получено {})", *only);
  }
  TW_TRY(auto counts, set_worker_counts(ctx.db, up, down));
  return records::Object()
      .add("preset", name)
      .add("only", only)
      .add("uploadWorkers", counts.first)
      .add("downloadWorkers", counts.second)
      .value();
}

Result<Json> workers_auto(CommandContext& ctx) {
  TW_TRY(std::optional<KeyPair> keys, unlock_optional(ctx));
  const uint64_t kib = option_u64(ctx, "probe-kb").value_or(256);
  const bool apply = option_present(ctx, "apply");
  // Without a password the probe gets a null key pointer. Otherwise the pointer leads into keys,
  // which has to live until the call returns.
  TW_TRY(WorkersProbeReport r, probe_store_throughput(ctx.db, keys ? &keys->secret() : nullptr, kib, apply));
  return to_value(r);
}

// Shared by rate_set and rate_get, so both answers show the limit beside the default and the
// maximum.
Json rate_value(uint64_t kbps) {
  return records::Object().add("default", kDefaultRateKbps).add("max", kMaxRateKbps).add("rateLimitKbps", kbps);
}

Result<Json> rate_set(CommandContext& ctx) {
  TW_TRY(std::string text, required_option(ctx, "kbps"));
  auto kbps = parse_u64(trim_ws(text));
  // Unlike in workers_set, a text that is not a number is an error here and is not treated as
  // absent.
  if (!kbps) return err("--kbps: нужно целое число кбит/с (0 — без лимита)");
  TW_TRY(uint64_t stored, set_rate_limit(ctx.db, *kbps));
  return rate_value(stored);
}

Result<Json> rate_get(CommandContext& ctx) { return rate_value(read_rate_limit(ctx.db)); }

Result<Json> files_upload(CommandContext& ctx) {
  TW_TRY(KeyPair keys, unlock_required(ctx));
  TW_TRY(UploadReport r, upload_pack_files(ctx.db, ctx.data_dir, keys.secret()));
  return to_value(r);
}

Result<Json> s3_presign_refresh(CommandContext& ctx) {
  const uint64_t secs = option_u64(ctx, "secs").value_or(kMaxPresignSecs);
  TW_TRY(std::optional<S3Credentials> creds, s3_credentials_source(ctx.options));
  // The key is checked before the keystore is opened, so a refused one ends the command without an
  // unlock.
  if (creds) {
    if (auto hidden = hidden_secret_check("секретный ключ S3", creds->secret_key); !hidden) {
      secure_zero_string(creds->secret_key);
      return Error{std::move(hidden).error()};
    }
  }
  TW_TRY(std::optional<KeyPair> keys, unlock_optional(ctx));
  // Filled exactly when creds is, which is why the wiping below may dereference it under the test
  // of creds. It holds a second copy of the secret key, so both copies are wiped.
  std::optional<S3KeyPair> pair;
  if (creds) pair = S3KeyPair{creds->access_key, creds->secret_key, creds->source};
  auto report = refresh_s3_presigned(ctx.db, ctx.data_dir, keys ? &keys->secret() : nullptr, pair, secs);
  if (creds) {
    secure_zero_string(creds->secret_key);
    secure_zero_string(pair->secret_key);
  }
  // Looked at only after the wiping, so a failed refresh does not skip it.
  if (!report) return Error{std::move(report).error()};
  return to_value(*report);
}

Result<Json> files_fetch(CommandContext& ctx) {
  TW_TRY(KeyPair keys, unlock_required(ctx));
  TW_TRY(std::string grant, required_option(ctx, "grant"));
  TW_TRY(std::string out, required_option(ctx, "out"));
  std::optional<std::filesystem::path> pack_file;
  if (auto p = option_text(ctx, "pack-file")) pack_file = *p;
  TW_TRY(auto files, fetch_granted_files(ctx.db, ctx.data_dir, keys, pack_file, grant, out));
  Json list = Json::array();
  for (const auto& f : files) list.push_back(to_value(f));
  return list;
}

Result<Json> chunks_gc(CommandContext& ctx) {
  // This branch returns before --dry-run and --min-age-sec are read, so they have no effect
  // together with --auto. A run that did not take place is not an error: the answer has ran false
  // and the reason left in why_not.
  if (option_present(ctx, "auto")) {
    std::string why_not;
    auto report = auto_chunks_gc(ctx.db, ctx.data_dir, kPackLockWait, &why_not);
    if (!report) return records::Object().add("ran", false).add("reason", why_not).value();
    return records::Object().add("ran", true).add("report", to_value(*report)).value();
  }
  const uint64_t min_age = option_u64(ctx, "min-age-sec").value_or(kChunkGcMinAge);
  return to_value(collect_chunk_garbage(ctx.db, ctx.data_dir, option_present(ctx, "dry-run"), min_age));
}

Result<Json> ipfs_gc(CommandContext& ctx) {
  TW_TRY(std::optional<KeyPair> keys, unlock_optional(ctx));
  const bool dry_run = option_present(ctx, "dry-run");
  const bool repo_gc = option_present(ctx, "repo-gc");
  TW_TRY(std::optional<std::string> token, ipfs_token_source(ctx.options));
  if (token) {
    if (auto hidden = hidden_secret_check("токен IPFS", *token); !hidden) {
      secure_zero_string(*token);
      return Error{std::move(hidden).error()};
    }
  }
  auto report = ipfs_pin_gc(ctx.db, keys ? &keys->secret() : nullptr, dry_run, repo_gc, token);
  // The token is wiped both here and in the option map before the report is checked, so a failed
  // run wipes it as well.
  if (token) secure_zero_string(*token);
  if (auto it = ctx.options.find("token"); it != ctx.options.end()) secure_zero_string(it->second);
  if (!report) return Error{std::move(report).error()};
  return to_value(*report);
}

// Each line ties a command name to its handler through the constructor; a handler without such a
// line is not reached from here.
const Registrar reg_blob_set("blob-set", blob_set);
const Registrar reg_blob_status("blob-status", blob_status);
const Registrar reg_blob_ensure("blob-ensure", blob_ensure);
const Registrar reg_files_upload("files-upload", files_upload);
const Registrar reg_workers_set("workers-set", workers_set);
const Registrar reg_workers_get("workers-get", workers_get);
const Registrar reg_workers_preset("workers-preset", workers_preset);
const Registrar reg_workers_auto("workers-auto", workers_auto);
const Registrar reg_rate_set("rate-set", rate_set);
const Registrar reg_rate_get("rate-get", rate_get);
const Registrar reg_s3_presign_refresh("s3-presign-refresh", s3_presign_refresh);
const Registrar reg_files_fetch("files-fetch", files_fetch);
const Registrar reg_chunks_gc("chunks-gc", chunks_gc);
const Registrar reg_ipfs_gc("ipfs-gc", ipfs_gc);

}  // namespace
}  // namespace tw::cli
