// pack-status, pack-set, pack-load, pack-export, pack-rotate, file-add, file-list, file-remove,
// file-export; photo-set, photo-get, photo-remove, photo-thumb.
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "bin/twctl/command.hpp"
#include "bin/twctl/options.hpp"
#include "files/file_index.hpp"
#include "files/pack_files.hpp"
#include "files/photo.hpp"
#include "files/rotate.hpp"
#include "keystore/keystore.hpp"
#include "pack/lock.hpp"
#include "pack/ops.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace tw::cli {
namespace {

// Overwrites the password option once the handler is done.
struct WipePassword {
  // A reference, because the destructor has to change the caller's own option; the context must
  // outlive this guard.
  CommandContext& ctx;
  ~WipePassword() {
    auto it = ctx.options.find("password");
    // The entry stays in the map with its length, but its bytes are zero, so the password can't be
    // read from the context after the handler returns.
    if (it != ctx.options.end()) secure_zero(it->second.data(), it->second.size());
  }
};

// The identity key, unlocked right after the password is read.
Result<KeyPair> unlock(CommandContext& ctx) {
  // Only this local copy is zeroed here, and that happens whether or not the keystore opened,
  // since the outcome is kept as a Result. The option itself remains until WipePassword runs.
  TW_TRY(std::string password, required_option(ctx, "password"));
  auto keys = keystore_open(ctx.data_dir, password);
  secure_zero(password.data(), password.size());
  return keys;
}

// Needs no password: the status is read from the database and the data directory without unlocking
// the key.
Result<Json> pack_status_cmd(CommandContext& ctx) {
  return to_generic(pack_status_to_json(read_pack_status(ctx.db, ctx.data_dir)));
}

// Updates the file note, the text sections or both. If a section was given the reply is the new
// manifest; with the note alone it is a storage report.
Result<Json> pack_set_cmd(CommandContext& ctx) {
  WipePassword wipe{ctx};
  TW_TRY(KeyPair keys, unlock(ctx));
  std::vector<SectionText> pairs;
  // Only sections named on the command line enter pairs, in this fixed order whatever the order of
  // the options.
  for (const char* id : {"summary", "experience", "education", "projects"})
    if (auto text = option_text(ctx, id)) pairs.emplace_back(id, *text);
  auto files_note = option_text(ctx, "files");
  // Checked before the lock is taken and before anything is written, so a call without content
  // changes nothing.
  if (pairs.empty() && !files_note)
    return err("укажите хотя бы одну секцию (--summary/--experience/--education/--projects/--files)");
  // The note and the sections of one call change the pack together.
  TW_TRY(FileLock lock, lock_pack(ctx.data_dir));
  if (files_note) {
    // The index is loaded, changed and saved as a whole. The pack lock must cover all three steps,
    // or a change saved by another process in between would be lost.
    TW_TRY(FileIndex index, load_file_index(ctx.data_dir, keys.secret()));
    index.note = non_empty_text(files_note);
    TW_CHECK(save_file_index(ctx.db, ctx.data_dir, keys.secret(), index));
  }
  if (!pairs.empty()) {
    TW_TRY(PackManifest m, save_pack(ctx.db, ctx.data_dir, keys.secret(), pairs));
    return serialize_pack_manifest(m);
  }
  // Reached only when the note was the sole change, as the branch above returns.
  TW_TRY(UploadStates states, read_upload_states(ctx.db));
  TW_TRY(StorageReport report, pack_storage_report(ctx.data_dir, keys.secret(), states));
  return to_generic(to_json(report));
}

Result<Json> pack_load_cmd(CommandContext& ctx) {
  WipePassword wipe{ctx};
  TW_TRY(KeyPair keys, unlock(ctx));
  TW_TRY(std::vector<SectionText> sections, load_pack_sections(ctx.data_dir, keys.secret()));
  Json out = Json::array();
  for (const auto& v : pack_section_list(sections)) out.push_back(to_generic(to_json(v)));
  // The section texts are zeroed only after out has been built from them; the copies in out are
  // the reply itself.
  for (auto& [id, text] : sections) secure_zero(text.data(), text.size());
  return out;
}

// Copies the pack file byte for byte as it lies in the data directory, so it needs neither
// password nor key.
Result<Json> pack_export_cmd(CommandContext& ctx) {
  TW_TRY(std::string out, required_option(ctx, "out"));
  auto from = ctx.data_dir / kPackFileName;
  // The whole file is read before the destination is opened. If the pack is missing or can't be
  // read, an existing destination is therefore not truncated. kPackFileMaxBytes is the limit
  // handed to the read.
  auto data = read_data_file(from, kPackFileMaxBytes);
  if (!data) return Error{data.error()};
  // An existing file is emptied and reused; for a new one the umask may narrow the mode 0644.
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errf("{}: {}", from.string(), errno_text(errno));
  std::size_t off = 0;
  while (off < data->size()) {
    // write may take fewer bytes than asked, so the loop goes on from off: if 4096 of 10000 bytes
    // were taken, the next call asks for the remaining 5904. A call interrupted by a signal is
    // repeated with the same offset.
    ssize_t w = ::write(fd, data->data() + off, data->size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno before the message is built.
      int e = errno;
      ::close(fd);
      return errf("{}: {}", from.string(), errno_text(e));
    }
    off += static_cast<std::size_t>(w);
  }
  // Some file systems report a delayed write error only on close, so success is claimed only after
  // this.
  if (::close(fd) != 0) return errf("{}: {}", from.string(), errno_text(errno));
  Json r = Json::object();
  r["from"] = from.string();
  r["ok"] = true;
  r["to"] = out;
  return r;
}

Result<Json> pack_rotate_cmd(CommandContext& ctx) {
  WipePassword wipe{ctx};
  TW_TRY(KeyPair keys, unlock(ctx));
  // Without --scope the rotation covers all section ids. Files are a separate choice, made by
  // --files.
  std::vector<std::string> scope = option_list(ctx, "scope").value_or(all_section_ids());
  TW_TRY(PackRotateReport r, rotate_pack(ctx.db, ctx.data_dir, keys.secret(), scope, option_present(ctx, "files")));
  return to_generic(to_json(r));
}

Result<Json> file_add_cmd(CommandContext& ctx) {
  WipePassword wipe{ctx};
  TW_TRY(KeyPair keys, unlock(ctx));
  TW_TRY(std::string path, required_option(ctx, "path"));
  // Absent --name and --mime are passed on as empty optionals, leaving it to add_pack_file to deal
  // with them.
  TW_TRY(FileEntry e, add_pack_file(ctx.db, ctx.data_dir, keys.secret(), path, option_text(ctx, "name"),
                                    option_text(ctx, "mime"), FileLimits{}, "file"));
  return to_generic(serialize_file_entry(e));
}

// Gives one of two answers. With a password it unlocks the key and returns the storage report;
// without one it returns the rows of the pack_files table, with a note saying so.
Result<Json> file_list_cmd(CommandContext& ctx) {
  WipePassword wipe{ctx};
  auto password = option_text(ctx, "password");
  // An empty password counts as none. A wrong one ends in an error from unlock and does not fall
  // back to the table.
  if (password && !password->empty()) {
    TW_TRY(KeyPair keys, unlock(ctx));
    TW_TRY(UploadStates states, read_upload_states(ctx.db));
    TW_TRY(StorageReport report, pack_storage_report(ctx.data_dir, keys.secret(), states));
    return to_generic(to_json(report));
  }
  // Rows marked demo are left out and the latest updated_at comes first. The column numbers 0 to 4
  // below follow this select list, so the two must be changed together.
  TW_TRY(Stmt st, ctx.db.prepare(
                      "SELECT id, name, size, state, updated_at FROM pack_files WHERE demo = 0 ORDER BY updated_at DESC"));
  Json rows = Json::array();
  for (;;) {
    TW_TRY(bool more, st.step());
    if (!more) break;
    Json row = Json::object();
    // The macro assigns straight into the row. A column that can't be read ends the command, so no
    // half-filled row reaches the reply.
    TW_TRY(row["id"], column_text(st, 0));
    TW_TRY(row["name"], column_text(st, 1));
    TW_TRY(row["size"], column_int(st, 2));
    TW_TRY(row["state"], column_text(st, 3));
    TW_TRY(row["updatedAt"], column_text(st, 4));
    rows.push_back(std::move(row));
  }
  Json out = Json::object();
  out["note"] = "без пароля — только локальное зеркало";
  out["rows"] = std::move(rows);
  return out;
}

Result<Json> file_remove_cmd(CommandContext& ctx) {
  WipePassword wipe{ctx};
  TW_TRY(KeyPair keys, unlock(ctx));
  TW_TRY(std::string id, required_option(ctx, "file"));
  // The reply below is built only if the removal succeeded; it repeats the id as the user gave it.
  TW_CHECK(remove_pack_file(ctx.db, ctx.data_dir, keys.secret(), id));
  Json out = Json::object();
  out["ok"] = true;
  out["removed"] = id;
  return out;
}

Result<Json> file_export_cmd(CommandContext& ctx) {
  WipePassword wipe{ctx};
  TW_TRY(KeyPair keys, unlock(ctx));
  TW_TRY(std::string id, required_option(ctx, "file"));
  TW_TRY(std::string out, required_option(ctx, "out"));
  TW_TRY(uint64_t bytes, export_pack_file(ctx.data_dir, keys.secret(), id, out));
  Json r = Json::object();
  r["bytes"] = bytes;
  r["ok"] = true;
  r["to"] = out;
  return r;
}

Result<Json> photo_set_cmd(CommandContext& ctx) {
  WipePassword wipe{ctx};
  TW_TRY(KeyPair keys, unlock(ctx));
  TW_TRY(std::string path, required_option(ctx, "path"));
  TW_TRY(FileEntry entry, set_pack_photo(ctx.db, ctx.data_dir, keys.secret(), path, FileLimits{}));
  return to_generic(serialize_file_entry(entry));
}

Result<Json> photo_get_cmd(CommandContext& ctx) {
  WipePassword wipe{ctx};
  TW_TRY(KeyPair keys, unlock(ctx));
  // With --out the photo is written to that path and the reply gives its size. Otherwise only its
  // index entry is shown, and a pack without a photo gives null instead of an error.
  if (auto out = option_text(ctx, "out")) {
    TW_TRY(uint64_t bytes, read_pack_photo(ctx.data_dir, keys.secret(), *out));
    Json r = Json::object();
    r["bytes"] = bytes;
    r["ok"] = true;
    r["to"] = *out;
    return r;
  }
  TW_TRY(std::optional<FileEntry> photo, find_photo_entry(ctx.data_dir, keys.secret()));
  Json r = Json::object();
  r["photo"] = photo ? to_generic(serialize_file_entry(*photo)) : Json(nullptr);
  return r;
}

Result<Json> photo_remove_cmd(CommandContext& ctx) {
  WipePassword wipe{ctx};
  TW_TRY(KeyPair keys, unlock(ctx));
  TW_CHECK(remove_pack_photo(ctx.db, ctx.data_dir, keys.secret()));
  Json r = Json::object();
  r["ok"] = true;
  return r;
}

// Switches the public thumbnail on or off, or describes and saves it. It works from the database
// alone, so no password is asked for.
Result<Json> photo_thumb_cmd(CommandContext& ctx) {
  const bool on = option_present(ctx, "on");
  // The value of on doubles as the new setting: --off alone passes false, and --on wins if both
  // are given. Either way the handler returns here, so --out and --data-url are not looked at.
  if (on || option_present(ctx, "off")) {
    TW_TRY(PublicPhoto p, set_public_photo_enabled(ctx.db, on));
    Json r = Json::object();
    r["ok"] = true;
    r["photo"] = to_generic(public_photo_to_json(p));
    return r;
  }
  auto p = read_public_photo(ctx.db);
  if (!p) return err("миниатюры нет: сначала установите фотографию (photo-set)");
  Json r = Json::object();
  // These four fields open both replies below. With --out, ok and to are added and the handler
  // returns before the source hash and the data URL.
  r["bytes"] = p->bytes;
  r["enabled"] = p->enabled;
  r["height"] = p->height;
  r["width"] = p->width;
  if (auto out = option_text(ctx, "out")) {
    auto comma = p->data_url.find(',');
    if (comma == std::string::npos) return err("битая data:URL");
    // Decoding starts after the first comma: in "data:image/jpeg;base64,/9j/" the comma is at
    // index 22, and "/9j/" gives the bytes FF D8 FF, with which a JPEG begins.
    auto jpeg = base64_decode(std::string_view(p->data_url).substr(comma + 1));
    if (!jpeg) return errf("data:URL: {}", jpeg.error());
    // The view only points at the decoded bytes, so jpeg must stay alive until the write has
    // returned.
    TW_CHECK(write_file_atomic(*out, std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size())));
    r["ok"] = true;
    r["to"] = *out;
    return r;
  }
  r["sourceSha256"] = p->source_sha256;
  // The full picture text is added only on request; without --data-url the reply describes the
  // thumbnail and does not contain it.
  if (option_present(ctx, "data-url")) r["dataUrl"] = p->data_url;
  return r;
}

// These objects register the commands from their constructors during static initialisation.
// Nothing else refers to them by name, so a new handler can't be reached until it has a line here.
const Registrar reg_pack_status("pack-status", pack_status_cmd);
const Registrar reg_set("pack-set", pack_set_cmd);
const Registrar reg_load("pack-load", pack_load_cmd);
const Registrar reg_export("pack-export", pack_export_cmd);
const Registrar reg_rotate("pack-rotate", pack_rotate_cmd);
const Registrar reg_file_add("file-add", file_add_cmd);
const Registrar reg_file_list("file-list", file_list_cmd);
const Registrar reg_file_remove("file-remove", file_remove_cmd);
const Registrar reg_file_export("file-export", file_export_cmd);
const Registrar reg_photo_set("photo-set", photo_set_cmd);
const Registrar reg_photo_get("photo-get", photo_get_cmd);
const Registrar reg_photo_remove("photo-remove", photo_remove_cmd);
const Registrar reg_photo_thumb("photo-thumb", photo_thumb_cmd);

}  // namespace
}  // namespace tw::cli
