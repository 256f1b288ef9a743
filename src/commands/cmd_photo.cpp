// photo_set, photo_data, photo_remove, photo_thumb, photo_public; card_picture,
// pictures_gc, pictures_gc_last.
#include "cards/pictures.hpp"
#include "commands/dispatch.hpp"
#include "commands/pack_lock.hpp"
#include "commands/session.hpp"
#include "db/meta.hpp"
#include "files/chunks.hpp"
#include "files/pack_files.hpp"
#include "files/photo.hpp"

namespace tw::app {
namespace {

// Given to dry and real runs alike, so that both judge a picture by the same age.
constexpr uint64_t kPictureGcMinAge = 600;

// Takes the exclusive pack lock before the database, the same order as the pack commands, and
// answers with the entry that was stored.
Answer photo_set(CommandContext& c) {
  TW_TRY(SecretText password, password_arg(c.args));
  TW_TRY(std::string path, c.args.text("path"));
  TW_TRY(KeyPair keys, open_session_keys(c.state, password.view()));
  TW_TRY(FileLock lock, desktop_pack_lock(c.state, LockMode::exclusive));
  TW_TRY(auto db, c.state.db.lock());
  TW_TRY(FileEntry e, set_pack_photo(*db, c.state.data_dir, keys.secret(), path, FileLimits{}));
  return answer(serialize_file_entry(e));
}

// Answers null when the pack has no photo. A photo that cannot be assembled or shown is an error
// instead, so the page can tell the two apart.
Answer photo_data(CommandContext& c) {
  TW_TRY(SecretText password, password_arg(c.args));
  TW_TRY(KeyPair keys, open_session_keys(c.state, password.view()));
  // The entry and its chunks of one state of the pack.
  TW_TRY(FileLock lock, desktop_pack_lock(c.state, LockMode::shared));
  TW_TRY(std::optional<FileEntry> entry, find_photo_entry(c.state.data_dir, keys.secret()));
  if (!entry) return answer_null();
  TW_TRY(Bytes plain, assemble_pack_file(c.state.data_dir, *entry));
  // The view points straight into plain, so the URL has to be complete, with text of its own,
  // before the bytes are wiped below.
  auto url = image_data_url(entry->mime,
                            std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  // Comes before the check of url, so a refused type does not leave the picture bytes behind.
  secure_zero(plain.data(), plain.size());
  if (!url) return errf("тип фотографии не подходит для показа: {}", entry->mime);
  return answer(Json(std::move(*url)));
}

Answer photo_remove(CommandContext& c) {
  TW_TRY(SecretText password, password_arg(c.args));
  TW_TRY(KeyPair keys, open_session_keys(c.state, password.view()));
  TW_TRY(FileLock lock, desktop_pack_lock(c.state, LockMode::exclusive));
  TW_TRY(auto db, c.state.db.lock());
  TW_CHECK(remove_pack_photo(*db, c.state.data_dir, keys.secret()));
  return answer_null();
}

// Works from the database alone, so the public photo can be shown without a password or the pack
// lock.
Answer photo_thumb(CommandContext& c) {
  TW_TRY(auto db, c.state.db.lock());
  auto p = read_public_photo(*db);
  if (!p) return answer_null();
  return answer(public_photo_to_json(*p));
}

// The answer is the record returned by the change, so the page shows the stored state and not its
// own request.
Answer photo_public(CommandContext& c) {
  TW_TRY(bool enabled, c.args.boolean("enabled"));
  TW_TRY(auto db, c.state.db.lock());
  TW_TRY(PublicPhoto p, set_public_photo_enabled(*db, enabled));
  return answer(public_photo_to_json(p));
}

// A missing profile, an empty picture field and a picture that cannot be read all give null, so a
// card is drawn without one. Database errors still fail the command. The pubkey is compared as
// given, without parsing.
Answer card_picture(CommandContext& c) {
  TW_TRY(std::string pubkey, c.args.text("pubkey"));
  TW_TRY(auto db, c.state.db.lock());
  TW_TRY(Stmt st, db->prepare("SELECT picture FROM profiles WHERE pubkey = ?1"));
  st.bind(1, pubkey);
  TW_TRY(bool row, st.step());
  if (!row) return answer_null();
  TW_TRY(std::string picture, column_text(st, 0));
  if (picture.empty()) return answer_null();
  auto resolved = read_card_picture(c.state.data_dir, picture);
  if (!resolved) return answer_null();
  return answer(Json(std::move(*resolved)));
}

// The dryRun flag must be given: a call that leaves it out is refused before anything is
// collected.
Answer pictures_gc(CommandContext& c) {
  TW_TRY(bool dry_run, c.args.boolean("dryRun"));
  TW_TRY(auto db, c.state.db.lock());
  TW_TRY(PictureGcReport r, collect_picture_garbage(*db, c.state.data_dir, dry_run, kPictureGcMinAge));
  return answer(to_json(r));
}

// No saved report and a saved text that no longer parses both give null, so an unreadable record
// does not break the page.
Answer pictures_gc_last(CommandContext& c) {
  TW_TRY(auto db, c.state.db.lock());
  auto text = meta_get(*db, "pictures_gc_report");
  if (!text) return answer_null();
  auto r = picture_gc_report_from_text(*text);
  if (!r) return answer_null();
  return answer(to_json(*r));
}

}  // namespace

// The Sync commands touch only the database. Those that also work with files in the data directory
// run in the pool.
void register_photo_commands(CommandTable& t) {
  t["photo_set"] = {Mode::Async, photo_set};
  t["photo_data"] = {Mode::Async, photo_data};
  t["photo_remove"] = {Mode::Async, photo_remove};
  t["photo_thumb"] = {Mode::Sync, photo_thumb};
  t["photo_public"] = {Mode::Sync, photo_public};
  t["card_picture"] = {Mode::Async, card_picture};
  t["pictures_gc"] = {Mode::Async, pictures_gc};
  t["pictures_gc_last"] = {Mode::Sync, pictures_gc_last};
}

}  // namespace tw::app
