// twctl: SD-JWT credentials — presenting (holder) and verifying (verifier).
#include <string>

#include "bin/twctl/command.hpp"
#include "bin/twctl/options.hpp"
#include "files/pack_files.hpp"
#include "keystore/keystore.hpp"
#include "quals/verify.hpp"
#include "sdjwt/presentation.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw::cli {
namespace {

// 16 shifted left by 20 bits is 16,777,216 bytes, or 16 MiB: the limit handed to read_file for
// credentials and presentations read from disk.
constexpr std::size_t kTokenFileMax = 16u << 20;

// A whole file as UTF-8 text: "{path}: {error}".
Result<std::string> read_text_file(const std::string& path) {
  TW_TRY(std::string text, read_file(path, kTokenFileMax));
  if (!is_valid_utf8(text)) return errf("{}: stream did not contain valid UTF-8", path);
  return text;
}

// A credential kept as a pack file: "файл {id}: {error}" for bytes that are not UTF-8.
Result<std::string> read_pack_credential(const CommandContext& ctx, const KeyPair& keys, const std::string& id) {
  TW_TRY(Bytes raw, decrypt_pack_file(ctx.data_dir, keys.secret(), id));
  std::string text(raw.begin(), raw.end());
  if (!is_valid_utf8(text)) return errf("файл {}: invalid utf-8 sequence", id);
  return text;
}

// Either sign is enough: "sd-jwt" somewhere in the MIME type, or one of two name endings. The
// match is case-sensitive. The size test must come first, because the start position is an
// unsigned subtraction: "a.sdjwt" gives 7 - 6 = 1, while a shorter name would wrap round.
bool is_credential_file(const FileEntryView& f) {
  auto ends_with = [&](std::string_view suffix) {
    return f.name.size() >= suffix.size() && f.name.compare(f.name.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  return f.mime.find("sd-jwt") != std::string::npos || ends_with(".sdjwt") || ends_with(".sd-jwt");
}

// One listed credential: file facts, then the payload's facts when the file reads.
Json credential_entry(const CommandContext& ctx, const KeyPair& keys, const FileEntryView& f) {
  Json o{{"id", f.id}, {"name", f.name}, {"size", f.size}};
  auto raw = decrypt_pack_file(ctx.data_dir, keys.secret(), f.id);
  // From here a failure returns the entry with only its file facts, so one unreadable file doesn't
  // make the whole listing fail.
  if (!raw) return o;
  std::string text(raw->begin(), raw->end());
  if (!is_valid_utf8(text)) return o;
  auto payload = sdjwt::sd_jwt_payload(trim_ws(text));
  if (!payload) return o;
  // A missing member, or a payload that is not an object, gives null. Once a payload was read, the
  // keys below are therefore all present in the entry.
  auto member = [&](const char* k) {
    if (!payload->is_object()) return Json(nullptr);
    auto it = payload->find(k);
    return it == payload->end() ? Json(nullptr) : *it;
  };
  o["subject"] = member("sub");
  o["issuer"] = member("iss");
  o["validUntil"] = member("exp");
  Json sd = member("_sd");
  // Counts the entries of the top-level "_sd" array: three entries give 3. When it is missing or
  // not an array the count is 0, not null.
  o["claims"] = sd.is_array() ? sd.size() : 0;
  return o;
}

Result<Json> vc_list_cmd(CommandContext& ctx) {
  TW_TRY(std::string password, required_option(ctx, "password"));
  TW_TRY(KeyPair keys, keystore_open(ctx.data_dir, password));
  TW_TRY(StorageReport report, pack_storage_report(ctx.data_dir, keys.secret()));
  std::vector<FileEntryView> files = report.rows;
  // The report keeps the photo apart from its rows; it is added so that it goes through the same
  // test as the other files.
  if (report.photo) files.push_back(*report.photo);
  Json out = Json::array();
  for (const auto& f : files)
    if (is_credential_file(f)) out.push_back(credential_entry(ctx, keys, f));
  return out;
}

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Result<Json> vc_present_cmd(CommandContext& ctx) {
  TW_TRY(std::string password, required_option(ctx, "password"));
  auto id = option_non_blank(ctx, "id");
  auto file = option_non_blank(ctx, "file");
  auto claims = option_list(ctx, "claims").value_or(std::vector<std::string>{});
  auto aud = option_non_blank(ctx, "aud");
  auto nonce = option_non_blank(ctx, "nonce");
  auto out = option_non_blank(ctx, "out");
  TW_TRY(KeyPair keys, keystore_open(ctx.data_dir, password));
  std::string credential;
  // --id wins when both sources are given. With neither, the error comes only after the keystore
  // was opened, so a wrong password is reported first.
  if (id) {
    TW_TRY(credential, read_pack_credential(ctx, keys, *id));
  } else if (file) {
    TW_TRY(credential, read_text_file(*file));
  } else {
    return err("укажите --id (файл пакета) или --file (файл на диске)");
  }
  // Trimming drops white space around the token, such as the line end a text file usually has.
  TW_TRY(std::string presentation,
         sdjwt::make_presentation(trim_ws(credential), keys, claims, aud, nonce, unix_now()));
  // The file is written before the answer is returned: if writing fails the command fails, and the
  // presentation is not printed either.
  if (out) TW_CHECK(write_file_atomic(*out, presentation, 0600));  // disclosed claims: owner-only
  return Json{{"aud", opt(aud)}, {"claims", claims}, {"nonce", opt(nonce)}, {"out", opt(out)},
              {"presentation", presentation}};
}

// Needs no password, since the keystore is not opened. The non-blank expectations and the flags
// are only collected here; vc_verify judges them, and its answer is returned unchanged.
Result<Json> vc_verify_cmd(CommandContext& ctx) {
  TW_TRY(std::string path, required_option(ctx, "path"));
  TW_TRY(std::string text, read_text_file(path));
  VcVerifyRequest r;
  r.issuer = option_non_blank(ctx, "issuer");
  r.holder = option_non_blank(ctx, "holder");
  r.aud = option_non_blank(ctx, "aud");
  r.nonce = option_non_blank(ctx, "nonce");
  r.offline = option_flag(ctx, "offline");
  r.require_fact = option_flag(ctx, "require-fact");
  r.require_status = option_flag(ctx, "require-status");
  r.require_did_web = option_flag(ctx, "require-did-web");
  return vc_verify(ctx.db, text, r, unix_now());
}

const Registrar reg_vc_list("vc-list", vc_list_cmd);
const Registrar reg_present("vc-present", vc_present_cmd);
const Registrar reg_verify("vc-verify", vc_verify_cmd);

}  // namespace
}  // namespace tw::cli
