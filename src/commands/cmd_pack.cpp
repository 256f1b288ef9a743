// pack_status, pack_list, pack_save, pack_load, pack_rotate, pack_files_report;
// pack_file_add, pack_file_remove, pack_file_export, files_upload, files_fetch.
#include "commands/dispatch.hpp"
#include "commands/pack_lock.hpp"
#include "commands/session.hpp"
#include "db/access.hpp"
#include "db/open.hpp"
#include "exchange/granted_fetch.hpp"
#include "files/file_index.hpp"
#include "files/pack_files.hpp"
#include "files/rotate.hpp"
#include "files/upload.hpp"
#include "pack/manifest.hpp"
#include "pack/ops.hpp"

namespace tw::app {
namespace {

// Overwrites the bytes of each section text in place. The ids and the vector itself stay, so
// callers may wipe on any exit path before the vector goes away.
void wipe_sections(std::vector<SectionText>& sections) {
  for (auto& [id, text] : sections) secure_zero(text.data(), text.size());
}

// Needs neither a password nor the pack lock: it works from the database and the data directory
// alone. The result of the settling step is dropped, so the status is still given when that step
// fails, and it is read afterwards so that it shows what the step left.
Answer pack_status(CommandContext& c) {
  TW_TRY(auto db, c.state.db.lock());
  // A rotation another program left cut short is settled here too, as a start would.
  (void)pack_withdrawal_pending(*db, c.state.data_dir);
  return answer(pack_status_to_json(read_pack_status(*db, c.state.data_dir)));
}

// Lists the files from their database rows without opening the pack, the most recently updated
// first. An empty table gives an empty array, and a row that cannot be read fails the whole list.
Answer pack_list(CommandContext& c) {
  TW_TRY(auto db, c.state.db.lock());
  // The columns are read below by position, 0 to 5, so a change to this order must be made in both
  // places.
  TW_TRY(Stmt st, db->prepare("SELECT id, name, size, cid, state, updated_at FROM pack_files ORDER BY updated_at DESC"));
  OJson rows = OJson::array();
  for (;;) {
    TW_TRY(bool more, st.step());
    if (!more) break;
    OJson row = OJson::object();
    TW_TRY(row["id"], column_text(st, 0));
    TW_TRY(row["name"], column_text(st, 1));
    TW_TRY(row["size"], column_int(st, 2));
    // A NULL cid becomes JSON null, which the page can tell apart from an empty text.
    if (st.is_null(3)) {
      row["cid"] = nullptr;
    } else {
      TW_TRY(row["cid"], column_text(st, 3));
    }
    TW_TRY(row["state"], column_text(st, 4));
    TW_TRY(row["updatedAt"], column_text(st, 5));
    rows.push_back(std::move(row));
  }
  return answer(rows);
}

// Once the sections are read, each exit has to wipe them. TW_TRY would return before the wipe, so
// the later failures are handled by hand.
Answer pack_save(CommandContext& c) {
  TW_TRY(SecretText password, password_arg(c.args));
  TW_TRY(std::vector<SectionText> sections, c.args.text_pairs("sections"));
  auto keys = open_session_keys(c.state, password.view());
  if (!keys) {
    wipe_sections(sections);
    return Error{std::move(keys).error()};
  }
  // The pack lock comes before the database here and in the other commands that take both. Two
  // commands taking them in opposite orders could each hold what the other waits for.
  auto lock = desktop_pack_lock(c.state, LockMode::exclusive);
  if (!lock) {
    wipe_sections(sections);
    return Error{std::move(lock).error()};
  }
  auto db = c.state.db.lock();
  if (!db) {
    wipe_sections(sections);
    return Error{std::move(db).error()};
  }
  auto manifest = save_pack(**db, c.state.data_dir, keys->secret(), sections);
  // Wiped before the result is looked at, so a failed save clears the texts as well as a good one.
  wipe_sections(sections);
  if (!manifest) return Error{std::move(manifest).error()};
  return answer(pack_manifest_to_record(*manifest));
}

// Reads the sections under a shared lock, which lets other readers in but keeps out a save or a
// rotation holding the lock exclusively. The database is not used.
Answer pack_load(CommandContext& c) {
  TW_TRY(SecretText password, password_arg(c.args));
  TW_TRY(KeyPair keys, open_session_keys(c.state, password.view()));
  TW_TRY(FileLock lock, desktop_pack_lock(c.state, LockMode::shared));
  TW_TRY(std::vector<SectionText> sections, load_pack_sections(c.state.data_dir, keys.secret()));
  std::vector<PackSectionView> views = pack_section_list(sections);
  // The views are turned into JSON after this wipe, so each must hold its own copy of the text and
  // not point into the sections.
  wipe_sections(sections);
  OJson out = OJson::array();
  for (const auto& v : views) out.push_back(to_json(v));
  Answer a = answer(out);
  // The views go by non-const reference, since a loop over copies would wipe only the copies. The
  // answer is already built by now.
  for (auto& v : views) secure_zero(v.content.data(), v.content.size());
  return a;
}

Answer pack_files_report(CommandContext& c) {
  TW_TRY(SecretText password, password_arg(c.args));
  TW_TRY(KeyPair keys, open_session_keys(c.state, password.view()));
  TW_TRY(FileLock lock, desktop_pack_lock(c.state, LockMode::shared));
  // The upload states through a connection of its own: the report never waits for a command
  // that holds the database.
  TW_TRY(Db reader, db_open_reader(c.state.db_path));
  TW_TRY(UploadStates states, read_upload_states(reader));
  TW_TRY(StorageReport r, pack_storage_report(c.state.data_dir, keys.secret(), states));
  return answer(to_json(r));
}

// The exclusive lock and then the database are held through the whole rotation, so commands that
// need either one wait until it ends.
Answer pack_rotate(CommandContext& c) {
  TW_TRY(SecretText password, password_arg(c.args));
  TW_TRY(std::vector<std::string> scope, c.args.text_list("scope"));
  TW_TRY(bool files, c.args.boolean("files"));
  TW_TRY(KeyPair keys, open_session_keys(c.state, password.view()));
  TW_TRY(FileLock lock, desktop_pack_lock(c.state, LockMode::exclusive));
  TW_TRY(auto db, c.state.db.lock());
  // An empty scope means all sections, not none: [] is replaced by the full id list, while a list
  // with one id goes on unchanged. A call meant for the files alone therefore still covers the
  // sections.
  if (scope.empty()) scope = all_section_ids();
  TW_TRY(PackRotateReport r, rotate_pack(*db, c.state.data_dir, keys.secret(), scope, files));
  return answer(to_json(r));
}

// An absent name or mime is passed on as an empty optional, leaving the choice to add_pack_file.
// The answer is the entry that call returned.
Answer pack_file_add(CommandContext& c) {
  TW_TRY(SecretText password, password_arg(c.args));
  TW_TRY(std::string path, c.args.text("path"));
  TW_TRY(std::optional<std::string> name, c.args.opt_text("name"));
  TW_TRY(std::optional<std::string> mime, c.args.opt_text("mime"));
  TW_TRY(KeyPair keys, open_session_keys(c.state, password.view()));
  TW_TRY(FileLock lock, desktop_pack_lock(c.state, LockMode::exclusive));
  TW_TRY(auto db, c.state.db.lock());
  TW_TRY(FileEntry e, add_pack_file(*db, c.state.data_dir, keys.secret(), path, std::move(name), std::move(mime),
                                    FileLimits{}, "file"));
  return answer(serialize_file_entry(e));
}

// Answers with a fresh storage report, so the page needs no second call. A failed removal returns
// its error and no report.
Answer pack_file_remove(CommandContext& c) {
  TW_TRY(SecretText password, password_arg(c.args));
  TW_TRY(std::string file, c.args.text("file"));
  TW_TRY(KeyPair keys, open_session_keys(c.state, password.view()));
  TW_TRY(FileLock lock, desktop_pack_lock(c.state, LockMode::exclusive));
  TW_TRY(auto db, c.state.db.lock());
  TW_CHECK(remove_pack_file(*db, c.state.data_dir, keys.secret(), file));
  // Read through the connection that made the removal, under the same locks, so no other command
  // that takes them can change the pack between the removal and the report.
  TW_TRY(UploadStates states, read_upload_states(*db));
  TW_TRY(StorageReport r, pack_storage_report(c.state.data_dir, keys.secret(), states));
  return answer(to_json(r));
}

// A shared lock is enough, because the pack is only read and the output goes to the path in "out".
// The answer is a bare JSON number, the byte count returned by the export.
Answer pack_file_export(CommandContext& c) {
  TW_TRY(SecretText password, password_arg(c.args));
  TW_TRY(std::string file, c.args.text("file"));
  TW_TRY(std::string out, c.args.text("out"));
  TW_TRY(KeyPair keys, open_session_keys(c.state, password.view()));
  TW_TRY(FileLock lock, desktop_pack_lock(c.state, LockMode::shared));
  TW_TRY(uint64_t bytes, export_pack_file(c.state.data_dir, keys.secret(), file, out));
  return answer(Json(bytes));
}

// Takes no pack lock itself but hands the upload the time to wait for one, so the lock need not be
// held for the whole command.
Answer files_upload(CommandContext& c) {
  TW_TRY(SecretText password, password_arg(c.args));
  TW_TRY(KeyPair keys, open_session_keys(c.state, password.view()));
  // The database is taken for each step of the upload, never across the transfer.
  LockedDb access(c.state.db);
  TW_TRY(UploadReport r, upload_pack_files(access, c.state.data_dir, keys.secret(), kDesktopPackLockWait));
  return answer(upload_report_to_json(r));
}

Answer files_fetch(CommandContext& c) {
  TW_TRY(SecretText password, password_arg(c.args));
  TW_TRY(std::string grant, c.args.text("grant"));
  TW_TRY(std::string out, c.args.text("out"));
  TW_TRY(std::optional<std::string> pack_file, c.args.opt_text("packFile"));
  TW_TRY(KeyPair keys, open_session_keys(c.state, password.view()));
  // Stays empty when no packFile was given, so the fetch can tell an absent path from a given one.
  std::optional<std::filesystem::path> pack_path;
  if (pack_file) pack_path = *pack_file;
  LockedDb access(c.state.db);
  TW_TRY(std::vector<FetchedFile> files,
         fetch_granted_files(access, c.state.data_dir, keys, pack_path, grant, out));
  OJson list = OJson::array();
  for (const auto& f : files) list.push_back(fetched_file_to_json(f));
  return answer(list);
}

}  // namespace

// The keys are the exact names callers use. The two commands that ask for no password are Sync and
// share the serial queue; those that open keys run in the pool, where they do not hold up the
// serial queue.
void register_pack_commands(CommandTable& t) {
  t["pack_status"] = {Mode::Sync, pack_status};
  t["pack_list"] = {Mode::Sync, pack_list};
  t["pack_save"] = {Mode::Async, pack_save};
  t["pack_load"] = {Mode::Async, pack_load};
  t["pack_rotate"] = {Mode::Async, pack_rotate};
  t["pack_files_report"] = {Mode::Async, pack_files_report};
  t["pack_file_add"] = {Mode::Async, pack_file_add};
  t["pack_file_remove"] = {Mode::Async, pack_file_remove};
  t["pack_file_export"] = {Mode::Async, pack_file_export};
  t["files_upload"] = {Mode::Async, files_upload};
  t["files_fetch"] = {Mode::Async, files_fetch};
}

}  // namespace tw::app
