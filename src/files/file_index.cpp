/*
 * Turns the file index of a pack into text and back, and saves it together with the records that
 * must agree with it. save_file_index drives a save: under the pack lock it widens the
 * `pack_chunks` row, lets store_file_index write the pack, its statistics, the manifest and the
 * `pack_files` mirror, then narrows the row. load_file_index takes the index from the pack's
 * "files" section, where text that does not parse survives as a note. Upload states live in the
 * mirror and hold for an entry only while its first chunk id is unchanged.
 */
#include "files/file_index.hpp"

#include <algorithm>
#include <set>

#include "db/meta.hpp"
#include "pack/lock.hpp"
#include "pack/ops.hpp"
#include "pack/storage.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw {
namespace {

// The mirror's "cid": the file's first chunk id, empty for an empty file.
std::string first_chunk(const FileEntry& e) { return e.chunks.empty() ? std::string() : e.chunks.front(); }

// One wrong type fails the whole index; parse_file_index then keeps the text as a note, so a
// half-read list of files is never returned.
Result<FileIndex> index_from_value(const Json& v) {
  TW_TRY(const Json* o, as_object(v, "struct FileIndex"));
  Fields f{*o};
  FileIndex idx;
  TW_TRY(idx.v, f.str("v"));
  if (idx.v.empty()) idx.v = "1";
  if (f.has("store")) {
    TW_TRY(StoreDescriptor d, store_descriptor_from_value(o->at("store")));
    idx.store = std::move(d);
  }
  if (o->contains("files")) {
    const Json& arr = o->at("files");
    if (!arr.is_array()) return errf("invalid type: {}, expected a sequence", describe_json_kind(arr));
    for (const auto& e : arr) {
      TW_TRY(FileEntry entry, file_entry_from_value(e));
      idx.files.push_back(std::move(entry));
    }
  }
  TW_TRY(idx.note, f.opt_str("note"));
  if (o->contains("presigned")) {
    const Json& p = o->at("presigned");
    if (!p.is_object()) return errf("invalid type: {}, expected a map", describe_json_kind(p));
    for (const auto& [k, link] : p.items()) {
      if (!link.is_string()) return errf("invalid type: {}, expected a string", describe_json_kind(link));
      idx.presigned[k] = link.get<std::string>();
    }
  }
  return idx;
}

// The pack, its file statistics, the manifest and the `pack_files` mirror.
Status store_file_index(Db& db, const std::filesystem::path& data_dir, const Secret32& identity,
                        const FileIndex& index) {
  std::string text = serialize_file_index(index);
  auto saved = save_pack(db, data_dir, identity, {{"files", text}});
  // The text contains the file keys, so it is wiped before the outcome of the save is looked at.
  secure_zero(text.data(), text.size());
  if (!saved) return Error{saved.error()};

  TW_TRY(PackFile pack, read_pack_file(data_dir));
  FilesStats stats;
  for (const auto& e : index.files) {
    // A photo sets only its flag: two files of 10 and 20 bytes and a photo give count 2 and bytes
    // 30.
    if (e.kind == "photo") {
      stats.has_photo = true;
    } else {
      ++stats.count;
      stats.bytes += e.size;
    }
  }
  pack.files_stats = stats;
  pack.updated_at = rfc3339_now();
  TW_CHECK(write_pack_file(data_dir, pack, identity));
  TW_CHECK(refresh_pack_manifest(db, data_dir));

  // The mirror is rewritten in one transaction, so a failure leaves the old rows. A file keeps
  // its upload state only while its chunks are those it was uploaded with: a re-sealed file is
  // "local" again until its new chunks are uploaded.
  TW_CHECK(db.exec("BEGIN IMMEDIATE"));
  auto mirror = [&]() -> Status {
    // Must come before the DELETE: the rows about to go are the source of the upload states used
    // in the loop.
    TW_TRY(UploadStates states, read_upload_states(db));
    TW_CHECK(db_exec(db, "DELETE FROM pack_files WHERE demo = 0"));
    TW_TRY(Stmt ins, db.prepare("INSERT OR REPLACE INTO pack_files(id, name, size, cid, state, updated_at, demo) "
                                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0)"));
    for (const auto& e : index.files) {
      ins.reset();
      // SQLite integers are signed 64-bit, so a larger size is stored as INT64_MAX instead of
      // turning negative.
      ins.bind_all(e.id, e.name, static_cast<int64_t>(std::min<uint64_t>(e.size, INT64_MAX)), first_chunk(e),
                   upload_state_of(states, e), rfc3339_now());
      TW_CHECK(ins.run());
    }
    return ok_status();
  }();
  if (!mirror) {
    (void)db.exec("ROLLBACK");
    return mirror;
  }
  if (auto c = db.exec("COMMIT"); !c) {
    (void)db.exec("ROLLBACK");
    return c;
  }

  return ok_status();
}

void add_chunks(std::set<std::string>& out, const FileIndex& index) {
  for (const auto& e : index.files) out.insert(e.chunks.begin(), e.chunks.end());
}

std::string pack_chunks_text(const std::set<std::string>& ids, const std::string& pack_id) {
  OJson pc = OJson::object();
  pc["chunks"] = std::vector<std::string>(ids.begin(), ids.end());
  pc["packId"] = pack_id;
  return dump_compact(pc);
}

}  // namespace

OJson serialize_file_entry(const FileEntry& e) {
  OJson o = OJson::object();
  o["id"] = e.id;
  o["kind"] = e.kind;
  o["name"] = e.name;
  o["mime"] = e.mime;
  o["size"] = e.size;
  o["sha256"] = e.sha256;
  o["chunkSize"] = e.chunk_size;
  o["chunks"] = e.chunks;
  // This key and the next are written only when they differ from the 0 and false that
  // file_entry_from_value fills in for absent ones.
  if (e.chunk_start != 0) o["chunkStart"] = e.chunk_start;
  if (e.partial) o["partial"] = true;
  o["key"] = e.key;
  return o;
}

Result<FileEntry> file_entry_from_value(const Json& v) {
  TW_TRY(const Json* o, as_object(v, "struct FileEntry"));
  Fields f{*o};
  FileEntry e;
  TW_TRY(e.id, f.str("id"));
  TW_TRY(std::optional<std::string> kind, f.opt_str("kind"));
  e.kind = kind.value_or("file");
  TW_TRY(e.name, f.str("name"));
  TW_TRY(e.mime, f.str("mime"));
  TW_TRY(e.size, f.u64("size"));
  TW_TRY(e.sha256, f.str("sha256"));
  TW_TRY(e.chunk_size, f.u64("chunkSize"));
  TW_TRY(e.chunks, f.str_list("chunks"));
  TW_TRY(std::optional<uint64_t> start, f.opt_u64("chunkStart"));
  e.chunk_start = start.value_or(0);
  TW_TRY(std::optional<bool> partial, f.opt_bool("partial"));
  e.partial = partial.value_or(false);
  TW_TRY(e.key, f.str("key"));
  return e;
}

std::string serialize_file_index(const FileIndex& idx) {
  OJson o = OJson::object();
  o["v"] = idx.v;
  if (idx.store) o["store"] = store_descriptor_to_json(*idx.store);
  OJson files = OJson::array();
  for (const auto& e : idx.files) files.push_back(serialize_file_entry(e));
  o["files"] = std::move(files);
  if (idx.note) o["note"] = *idx.note;
  if (!idx.presigned.empty()) {
    OJson p = OJson::object();
    for (const auto& [k, link] : idx.presigned) p[k] = link;
    o["presigned"] = std::move(p);
  }
  return dump_compact(o);
}

// Never reports a parse failure: for plain text, or JSON of another shape, the result has no files
// and the text as its note, so saving the index again does not lose it. Blank text gives an empty
// index.
FileIndex parse_file_index(std::string_view text) {
  if (auto v = parse_json(text)) {
    if (auto idx = index_from_value(*v)) return std::move(*idx);
  }
  FileIndex idx;
  if (!trim_ws(text).empty()) idx.note = std::string(text);
  return idx;
}

Result<FileIndex> load_file_index(const std::filesystem::path& data_dir, const Secret32& identity) {
  TW_TRY(std::vector<SectionText> sections, load_pack_sections(data_dir, identity));
  for (auto& [id, text] : sections)
    if (id == "files") {
      FileIndex idx = parse_file_index(text);
      secure_zero(text.data(), text.size());
      return idx;
    }
  // A pack without the section is a pack without files, not an error.
  return FileIndex{};
}

Result<UploadStates> read_upload_states(Db& db) {
  UploadStates states;
  TW_TRY(Stmt st, db.prepare("SELECT id, cid, state FROM pack_files WHERE demo = 0"));
  for (;;) {
    TW_TRY(bool row, st.step());
    if (!row) break;
    if (st.is_null(1)) continue;  // a row that names no chunk tells no upload
    TW_TRY(std::string id, column_text(st, 0));
    TW_TRY(std::string cid, column_text(st, 1));
    TW_TRY(std::string state, column_text(st, 2));
    states[std::move(id)] = {std::move(cid), std::move(state)};
  }
  return states;
}

// An entry whose row names chunk A turns "local" once it is sealed again and starts with chunk B.
// Comparing the first chunk is enough for that, since a new random nonce changes the id even when
// the content is the same.
std::string upload_state_of(const UploadStates& states, const FileEntry& e) {
  auto it = states.find(e.id);
  if (it == states.end() || it->second.cid != first_chunk(e)) return "local";
  return it->second.state;
}

// A missing row and a malformed one both give none, and list items that are not strings are
// dropped.
std::optional<PackChunksRow> read_pack_chunks_row(Db& db) {
  auto text = meta_get(db, "pack_chunks");
  if (!text) return std::nullopt;
  auto v = parse_json(*text);
  if (!v || !v->is_object()) return std::nullopt;
  PackChunksRow row;
  if (auto c = v->find("chunks"); c != v->end() && c->is_array())
    for (const auto& id : *c)
      if (id.is_string()) row.chunks.push_back(id.get<std::string>());
  if (auto p = v->find("packId"); p != v->end() && p->is_string()) row.pack_id = p->get<std::string>();
  return row;
}

Status save_file_index(Db& db, const std::filesystem::path& data_dir, const Secret32& identity,
                       const FileIndex& index) {
  // Held to the end of the function, so the row, the pack and the mirror change as one step for
  // others that take this lock.
  TW_TRY(FileLock lock, lock_pack(data_dir));
  TW_CHECK(settle_pack_rotation(db, data_dir));
  // `pack_chunks` names every chunk of the new index before the pack does, beside every chunk it
  // and the saved pack name now, and shrinks to the new index only after the pack is saved: the
  // collector, which reads only this row, never takes a chunk that the saved pack lists. A pack
  // saved under a new pack id is then skipped by the collector until the row is rewritten.
  std::set<std::string> keep;
  add_chunks(keep, index);
  std::string pack_id;
  if (auto m = pack_manifest_from_file(data_dir)) pack_id = m->id;
  if (auto stored = read_pack_chunks_row(db)) {
    keep.insert(stored->chunks.begin(), stored->chunks.end());
    if (pack_id.empty()) pack_id = std::move(stored->pack_id);
  }
  if (auto saved = load_file_index(data_dir, identity)) add_chunks(keep, *saved);
  // With A and B saved and B and C new, the row holds A, B and C during the save, then B and C, or
  // A and B again if the pack was not replaced. If this write fails, the new index is not saved at
  // all.
  TW_CHECK(meta_set(db, "pack_chunks", pack_chunks_text(keep, pack_id)));

  Status stored = store_file_index(db, data_dir, identity, index);
  std::set<std::string> listed;
  // Read again because the save refreshes the manifest, and the row must carry the pack id that
  // holds now.
  std::optional<PackManifest> m = pack_manifest_from_file(data_dir);
  if (stored) {
    add_chunks(listed, index);
  } else if (auto saved = load_file_index(data_dir, identity); saved && m) {
    add_chunks(listed, *saved);  // the save failed: down to what the pack on disk lists
  } else {
    // What the pack on disk lists cannot be told here, so the row keeps the wide set.
    m.reset();
  }
  // A failure is ignored: the row then names more chunks than needed, which keeps some longer but
  // gives up none.
  if (m) (void)meta_set(db, "pack_chunks", pack_chunks_text(listed, m->id));
  return stored;
}

}  // namespace tw
