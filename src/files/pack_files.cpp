/*
 * Adds, removes, decrypts, reports and re-encrypts the files attached to a pack. A change holds
 * the pack's lock while it loads the index, writes any new chunk files, saves the index and only
 * then deletes the chunk files it dropped. In that order an interruption leaves unlisted chunk
 * files behind rather than an index that names deleted ones. If the save fails, the index on disk
 * decides which new chunks may go. Decryption holds the lock in shared mode, while the report and
 * the photo lookup read the index without it.
 */
#include "files/pack_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "crypto/aead.hpp"
#include "files/chunks.hpp"
#include "pack/lock.hpp"
#include "pack/manifest.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace tw {
namespace {

// Compared exactly with the media type. The refusal message in add_pack_file spells out the same
// list, so change both together.
constexpr const char* kPhotoTypes[] = {"image/jpeg", "image/png", "image/webp", "image/gif"};

// Passes on the number of chunks, not their ids, and leaves out the file's key and digest.
FileEntryView view_of(const FileEntry& e, const UploadStates& states) {
  return FileEntryView{e.id, e.kind, e.name, e.mime, e.size, e.chunks.size(), upload_state_of(states, e)};
}

// Deletes chunk files of `gone` that no entry of `index` lists; failures are ignored and only
// 64-lowercase-hex names become paths.
void delete_unlisted_chunks(const std::filesystem::path& data_dir, const std::vector<std::string>& gone,
                            const FileIndex& index) {
  // Built from the entries that remain, so a chunk that a remaining entry also lists keeps its
  // file: with A and B gone and B still listed, only A is deleted.
  std::set<std::string> kept;
  for (const auto& e : index.files) kept.insert(e.chunks.begin(), e.chunks.end());
  std::vector<std::string> doomed;
  for (const auto& id : gone)
    if (is_lower_hex64(id) && !kept.count(id)) doomed.push_back(id);
  delete_chunk_files(chunk_cache_dir(data_dir), doomed);
}

// After a failed save: deletes the chunk files of `fresh` that the pack on disk does not list
// (all of them when the save never reached the pack). Nothing is deleted when the saved index
// cannot be read; the collector takes them later.
void drop_unsaved_chunks(const std::filesystem::path& data_dir, const Secret32& identity,
                         const std::vector<std::string>& fresh) {
  if (fresh.empty()) return;
  if (auto saved = load_file_index(data_dir, identity)) delete_unlisted_chunks(data_dir, fresh, *saved);
}

// The last component of the path as valid UTF-8: "/tmp/a.pdf" gives "a.pdf" and "dir/" gives
// "dir". Paths without a usable name, such as "/" or "..", give "file".
std::string display_name(const std::filesystem::path& path) {
  std::string last = path.filename().string();
  if (last.empty()) {
    // "dir/" has an empty file name; its last component is the folder's.
    auto trimmed = path.parent_path();
    if (path.has_relative_path() && !trimmed.filename().empty() && trimmed.filename() != "." &&
        trimmed.filename() != "..")
      last = trimmed.filename().string();
  }
  if (last.empty() || last == "." || last == ".." || last == "/") return "file";
  if (is_valid_utf8(last)) return last;
  // Invalid sequences become U+FFFD.
  std::string out;
  for (std::size_t i = 0; i < last.size();) {
    std::size_t len = 1;
    unsigned char c = static_cast<unsigned char>(last[i]);
    if (c >= 0xc0) len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    // The lead byte suggests a length and the validator decides. After a failure only one byte is
    // skipped, so good text right behind it survives: "a", 0xFF, "b" becomes "a", U+FFFD, "b".
    if (i + len <= last.size() && is_valid_utf8(std::string_view(last).substr(i, len))) {
      out.append(last, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  return out;
}

Status write_output(const std::filesystem::path& out, ByteView data) {
  // An existing file is emptied and overwritten in place and keeps its mode; 0644, less the umask,
  // applies to a new one.
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errf("{}: {}", out.string(), errno_text(errno));
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return errf("{}: {}", out.string(), errno_text(e));
    }
    // A write may take only part of the data; the loop goes on from there.
    off += static_cast<std::size_t>(w);
  }
  // Some file systems report a failed write only on close, so its result counts.
  if (::close(fd) != 0) return errf("{}: {}", out.string(), errno_text(errno));
  return ok_status();
}

}  // namespace

OJson to_json(const FileEntryView& v) {
  OJson o = OJson::object();
  o["id"] = v.id;
  o["kind"] = v.kind;
  o["name"] = v.name;
  o["mime"] = v.mime;
  o["size"] = v.size;
  o["chunks"] = v.chunks;
  o["state"] = v.state;
  return o;
}

// An absent store or photo is written as null, so the members are present in each report. The
// photo is not included in "files" and "bytes".
OJson to_json(const StorageReport& r) {
  OJson o = OJson::object();
  o["files"] = r.files;
  o["bytes"] = r.bytes;
  o["store"] = r.store ? store_descriptor_to_json(*r.store) : OJson(nullptr);
  o["photo"] = r.photo ? to_json(*r.photo) : OJson(nullptr);
  OJson rows = OJson::array();
  for (const auto& v : r.rows) rows.push_back(to_json(v));
  o["rows"] = std::move(rows);
  return o;
}

// Goes by the name alone and never opens the file. "A.PNG" is image/png; ".png", "name." and names
// without a dot get the general binary type.
std::string mime_from_extension(const std::filesystem::path& path) {
  std::string last = path.filename().string();
  auto dot = last.rfind('.');
  if (dot == std::string::npos || dot == 0 || !is_valid_utf8(last)) return "application/octet-stream";
  std::string ext = ascii_lower(last.substr(dot + 1));
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "pdf") return "application/pdf";
  if (ext == "txt" || ext == "md") return "text/plain";
  return "application/octet-stream";
}

// Blank text counts as absent. Other text comes back unchanged, with its outer spaces.
std::optional<std::string> non_empty_text(const std::optional<std::string>& text) {
  if (!text || trim_ws(*text).empty()) return std::nullopt;
  return text;
}

// Encrypts a file into the chunk cache under a new random key and lists it in the index. The
// source is checked and read before the lock is taken. A new photo replaces the old one; other
// kinds are added beside what is there.
Result<FileEntry> add_pack_file(Db& db, const std::filesystem::path& data_dir, const Secret32& identity,
                                const std::filesystem::path& path, std::optional<std::string> name,
                                std::optional<std::string> mime, const FileLimits& limits, std::string_view kind) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errf("{}: {}", path.string(), errno_text(errno));
  // stat follows symbolic links, so a link to a regular file passes, while a directory or a pipe
  // is refused before the read.
  if (!S_ISREG(st.st_mode)) return errf("{} — не файл", path.string());
  const bool photo = kind == "photo";
  uint64_t limit = photo ? std::min<uint64_t>(limits.max_file, kPhotoMaxBytes) : limits.max_file;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > limit) return errf("файл {} байт превышает лимит {}{} байт", size, photo ? "фотографии " : "одного файла ", limit);
  std::string media = mime ? *mime : mime_from_extension(path);
  if (photo && std::none_of(std::begin(kPhotoTypes), std::end(kPhotoTypes), [&](const char* t) { return media == t; }))
    return errf("фотография должна быть одним из: {} (получено {})", "image/jpeg, image/png, image/webp, image/gif",
                media);
  // A file that grew past the limit since it was measured is refused by the read.
  TW_TRY(std::string plain, read_file(path, static_cast<std::size_t>(std::min<uint64_t>(limit, SIZE_MAX))));
  // From the read of the index to its save and the deletion of what it dropped.
  TW_TRY(FileLock lock, lock_pack(data_dir));
  TW_TRY(FileIndex index, load_file_index(data_dir, identity));
  if (!photo) {
    uint64_t total = 0;
    for (const auto& e : index.files) total += e.size;
    // Uses the bytes really read, not the size measured earlier. With a limit of 100 and 90 in
    // use, 10 more bytes fit and 11 do not. A photo skips this check, but a stored photo counts in
    // the sum for other files.
    if (total + plain.size() > limits.max_pack)
      return errf("сумма файлов превысит лимит пакета ({} байт); сейчас {}", limits.max_pack, total);
  }
  auto pack = read_pack_file(data_dir);
  // A pack that does not exist yet gets advice on how to create it; other read failures keep their
  // own text.
  if (!pack && pack_file_missing(data_dir)) return errf("{}: заполните секции и сохраните их", kPackMissingText);
  if (!pack) return Error{std::move(pack).error()};
  const std::string pack_id = pack->id;
  uint8_t raw[32];
  random_bytes(raw, sizeof raw);
  // "f" and 16 hex digits, so 8 of the random bytes are used.
  std::string file_id = "f" + hex_encode({raw, sizeof raw}).substr(0, 16);
  Secret32 key;
  random_bytes(key.data(), 32);
  auto cache = chunk_cache_dir(data_dir);
  TW_CHECK(create_cache_dir(cache));
  remove_stale_chunk_temps(cache);
  // Zero would make pieces of no length. The corrected value is also what the entry records.
  uint64_t chunk_size = limits.chunk_size == 0 ? 1 : limits.chunk_size;
  TW_TRY(std::vector<std::string> chunks,
         seal_file_chunks(key, pack_id, file_id, as_bytes(plain), chunk_size, cache));

  FileEntry entry;
  entry.id = file_id;
  entry.kind = std::string(kind);
  entry.name = non_empty_text(name) ? *name : display_name(path);
  entry.mime = media;
  // Size and digest describe the plaintext and must be taken before it is wiped below.
  entry.size = plain.size();
  entry.sha256 = sha256_hex(plain);
  entry.chunk_size = chunk_size;
  entry.chunks = std::move(chunks);
  entry.key = base64_encode(key.view());
  secure_zero(plain.data(), plain.size());

  std::vector<std::string> gone;
  // Keeps the pack at one photo. The old photo's chunk ids are only collected here; their files
  // stay until the new index is saved.
  if (photo) {
    std::vector<FileEntry> kept;
    for (auto& e : index.files) {
      if (e.kind == "photo")
        gone.insert(gone.end(), e.chunks.begin(), e.chunks.end());
      else
        kept.push_back(std::move(e));
    }
    index.files = std::move(kept);
  }
  index.files.push_back(entry);
  // Only the new chunks are candidates for deletion on failure; the old photo's files stay, since
  // the index on disk may still list them.
  if (auto saved = save_file_index(db, data_dir, identity, index); !saved) {
    drop_unsaved_chunks(data_dir, identity, entry.chunks);
    return Error{saved.error()};
  }
  delete_unlisted_chunks(data_dir, gone, index);
  return entry;
}

Status remove_pack_file(Db& db, const std::filesystem::path& data_dir, const Secret32& identity,
                        std::string_view file_id) {
  TW_TRY(FileLock lock, lock_pack(data_dir));
  TW_TRY(FileIndex index, load_file_index(data_dir, identity));
  auto it = std::find_if(index.files.begin(), index.files.end(), [&](const FileEntry& e) { return e.id == file_id; });
  if (it == index.files.end()) return errf("файл {} не найден", file_id);
  // Taken out before the erase, which destroys the entry and its list.
  std::vector<std::string> gone = std::move(it->chunks);
  index.files.erase(it);
  // A failed save returns here, before any deletion, so the index on disk still finds its chunks.
  TW_CHECK(save_file_index(db, data_dir, identity, index));
  delete_unlisted_chunks(data_dir, gone, index);
  return ok_status();
}

// Returns the whole plaintext in memory. The caller should wipe it after use, as export_pack_file
// does.
Result<Bytes> decrypt_pack_file(const std::filesystem::path& data_dir, const Secret32& identity,
                                std::string_view file_id) {
  // Shared until the chunks are read: a change of the pack never deletes them meanwhile.
  TW_TRY(FileLock lock, lock_pack(data_dir, LockMode::shared));
  TW_TRY(FileIndex index, load_file_index(data_dir, identity));
  auto it = std::find_if(index.files.begin(), index.files.end(), [&](const FileEntry& e) { return e.id == file_id; });
  if (it == index.files.end()) return errf("файл {} не найден в пакете", file_id);
  return assemble_pack_file(data_dir, *it);
}

Result<uint64_t> export_pack_file(const std::filesystem::path& data_dir, const Secret32& identity,
                                  std::string_view file_id, const std::filesystem::path& out) {
  TW_TRY(Bytes plain, decrypt_pack_file(data_dir, identity, file_id));
  auto w = write_output(out, plain);
  // Wiped before the result is looked at, so a failed write is covered too. Wiping changes the
  // contents, not the length, so size() below still holds.
  secure_zero(plain.data(), plain.size());
  if (!w) return Error{w.error()};
  return static_cast<uint64_t>(plain.size());
}

// An empty optional means the pack has no photo; an error means the index could not be loaded. The
// returned copy includes the file's key.
Result<std::optional<FileEntry>> find_photo_entry(const std::filesystem::path& data_dir, const Secret32& identity) {
  TW_TRY(FileIndex index, load_file_index(data_dir, identity));
  for (const auto& e : index.files)
    if (e.kind == "photo") return std::optional<FileEntry>(e);
  return std::optional<FileEntry>();
}

// The photo gets its own place, outside the rows and totals: a photo and two files of 10 and 20
// bytes give 2 files and 30 bytes.
Result<StorageReport> pack_storage_report(const std::filesystem::path& data_dir, const Secret32& identity,
                                          const UploadStates& states) {
  TW_TRY(FileIndex index, load_file_index(data_dir, identity));
  StorageReport r;
  if (index.store) r.store = shown_store_descriptor(*index.store);
  for (const auto& e : index.files) {
    if (e.kind == "photo") {
      if (!r.photo) r.photo = view_of(e, states);
      continue;
    }
    r.rows.push_back(view_of(e, states));
    ++r.files;
    r.bytes += e.size;
  }
  return r;
}

// Gives each file, the photo included, a new key and new chunks; ids, names and plaintext digests
// stay. The new index is saved once, after the last file, so the index on disk does not mix old
// and new keys.
Result<FilesRotation> rotate_pack_files(Db& db, const std::filesystem::path& data_dir, const Secret32& identity) {
  TW_TRY(FileLock lock, lock_pack(data_dir));
  TW_TRY(FileIndex index, load_file_index(data_dir, identity));
  if (index.files.empty()) return err("в пакете нет файлов");
  TW_TRY(PackFile pack, read_pack_file(data_dir));
  const std::string& pack_id = pack.id;
  auto cache = chunk_cache_dir(data_dir);
  remove_stale_chunk_temps(cache);
  FilesRotation out;
  // Old chunk ids to delete after a successful save, and new ones to delete after a failed one.
  std::vector<std::string> gone, fresh;
  // A lambda, so that an early return from any step inside it reaches the single cleanup below.
  auto reseal_all = [&]() -> Status {
    for (auto& e : index.files) {
      Secret32 key;
      random_bytes(key.data(), 32);
      const uint64_t chunk_size = e.chunk_size == 0 ? 1 : e.chunk_size;
      // Chunk by chunk when the pieces allow it, else through the whole file.
      TW_TRY(auto streamed, reseal_entry_chunks(cache, pack_id, e, key, chunk_size));
      Result<std::vector<std::string>> chunks = std::vector<std::string>();
      // An empty result is not an error: it means this entry cannot be converted piece by piece.
      if (streamed) {
        chunks = std::move(*streamed);
      } else {
        TW_TRY(Bytes plain, open_entry_chunks(cache, pack_id, e, false));
        chunks = seal_file_chunks(key, pack_id, e.id, plain, chunk_size, cache);
        // Before the check of chunks, so the plaintext is wiped when sealing fails as well.
        secure_zero(plain.data(), plain.size());
      }
      if (!chunks) return Error{chunks.error()};
      // Must come before e.chunks is overwritten below, or the old ids would be lost and their
      // files left behind.
      gone.insert(gone.end(), e.chunks.begin(), e.chunks.end());
      fresh.insert(fresh.end(), chunks->begin(), chunks->end());
      e.key = base64_encode(key.view());
      e.chunks = std::move(*chunks);
      out.chunks += e.chunks.size();
      ++out.files;
    }
    // Cleared in the same save that replaces the chunk ids, so the saved index carries no
    // presigned data over to the new chunks.
    index.presigned.clear();
    return save_file_index(db, data_dir, identity, index);
  };
  // The old chunk files are still untouched here, so an index that was not replaced keeps working.
  if (auto done = reseal_all(); !done) {
    drop_unsaved_chunks(data_dir, identity, fresh);
    return Error{done.error()};
  }
  ::unlink((data_dir / "pack.presigned.json").c_str());
  // The saved index now names the new chunks, so the old files are no longer needed to read the
  // pack.
  delete_unlisted_chunks(data_dir, gone, index);
  return out;
}

}  // namespace tw
