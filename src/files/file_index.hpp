// The pack's file index (plaintext of the pack section "files"), its entries, and its two local
// mirrors: the `demo` = 0 rows of `pack_files` and meta `pack_chunks`.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/keys.hpp"
#include "db/db.hpp"
#include "files/store_descriptor.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

struct FileEntry {
  std::string id;  // "f" + 16 lowercase hex
  std::string kind = "file";  // "file" or "photo"
  std::string name;
  std::string mime;
  uint64_t size = 0;
  std::string sha256;  // of the whole plaintext
  uint64_t chunk_size = 0;
  std::vector<std::string> chunks;  // chunk ids, from chunk_start on
  uint64_t chunk_start = 0;  // written only when not 0
  bool partial = false;      // written only when true
  std::string key;           // file key, standard base64
};

struct FileIndex {
  std::string v = "1";
  std::optional<StoreDescriptor> store;
  std::vector<FileEntry> files;
  std::optional<std::string> note;
  std::map<std::string, std::string> presigned;  // chunk id -> link, written only when not empty
};

// The entry in declared order with its omission rules (includes `key`).
OJson serialize_file_entry(const FileEntry& e);
Result<FileEntry> file_entry_from_value(const Json& v);
// Compact JSON of the index.
std::string serialize_file_index(const FileIndex& index);
// Never fails: text that is not an index reads as an empty index whose note is the text (when
// it holds anything but white space).
FileIndex parse_file_index(std::string_view text);

// The "files" section of the pack, parsed; the empty index when the pack has no such section.
Result<FileIndex> load_file_index(const std::filesystem::path& data_dir, const Secret32& identity);
// Seals the index into the pack (under the pack's exclusive lock: a caller that read the index
// it changes holds the lock from that read on), sets `filesStats`, refreshes the manifest, rewrites the
// `pack_files` mirror (one transaction, upload states kept) and meta `pack_chunks`.
Status save_file_index(Db& db, const std::filesystem::path& data_dir, const Secret32& identity,
                       const FileIndex& index);

// Upload states of the `pack_files` mirror: file id -> the first chunk id ("cid") the row was
// written with, and its state ("local" or "uploaded").
struct UploadState {
  std::string cid;
  std::string state;
};
using UploadStates = std::map<std::string, UploadState>;
Result<UploadStates> read_upload_states(Db& db);
// The entry's state: its row's, while the row names the entry's first chunk; else "local" (a
// file re-sealed under new chunks has not been uploaded as it is now).
std::string upload_state_of(const UploadStates& states, const FileEntry& e);

// Meta `pack_chunks` as stored: the string elements of "chunks" in order, and "packId" (empty
// when absent); none when the row is missing or is not a JSON object.
struct PackChunksRow {
  std::vector<std::string> chunks;
  std::string pack_id;
};
std::optional<PackChunksRow> read_pack_chunks_row(Db& db);

}  // namespace tw
