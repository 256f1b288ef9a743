// The public summary of the private pack (stored in meta `pack_manifest`), the read side of
// "pack.enc.json" that builds it, and the pack status.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

struct ManifestSection {
  std::string id;
  std::string title;
  uint64_t size = 0;
  std::string hash;
  std::optional<uint64_t> files_count;
  std::optional<uint64_t> bytes;
  std::optional<bool> has_photo;
};

struct PackManifest {
  std::string v = "1";
  std::string id;
  std::string updated_at;
  std::vector<ManifestSection> sections;
};

struct Envelope {
  std::string id;
  std::string nonce;
  std::string ciphertext;
  uint64_t size = 0;
  std::string hash;
  // "keyCheck": names the key the envelope is sealed under (`section_key_check`); written by
  // this writer since it exists, empty when absent (older files, other writers).
  std::string key_check;
  bool operator==(const Envelope&) const = default;
};

struct FilesStats {
  uint64_t count = 0;
  uint64_t bytes = 0;
  bool has_photo = false;
  bool operator==(const FilesStats&) const = default;
};

struct PackFile {
  std::string v = "1";
  std::string id;
  std::string owner;
  std::string created_at;
  std::string updated_at;
  std::vector<Envelope> envelopes;
  std::optional<FilesStats> files_stats;
  // "sig": the owner's BIP-340 signature over the rest of the file (`sign_pack_file`); none
  // when absent (older files, other writers), empty when present but not text.
  std::optional<std::string> sig;
  // The file as read (`pack_file_from_text`), members in the order they stand: the signature
  // covers that order. None for a file built in memory.
  std::shared_ptr<const OJson> read_as;
};

struct PackStatus {
  bool exists = false;  // "pack.enc.json" is there (read or not)
  std::optional<std::string> pack_id;
  std::optional<std::string> updated_at;
  std::vector<ManifestSection> sections;
  std::string path;
  // Why a pack file that is there cannot be read or parsed ("error", left out when none); the
  // rest is then as for no file (the stored id, no date, no sections).
  std::optional<std::string> error;
};

// Title of a known section id; any other id is its own title.
std::string section_title(std::string_view id);

// Record readers (strict: required members, no duplicates, unknown members ignored).
Result<PackManifest> pack_manifest_from_value(const Json& v);
Result<PackFile> pack_file_from_value(const Json& v);
// The strict reader over the file's text, keeping the parsed file as `read_as`.
Result<PackFile> pack_file_from_text(std::string_view text);

// "pack.enc.json": "приватный пакет ещё не создан" when there is none (`pack_file_missing`),
// "{path}: {reason}" when it is there but cannot be read or is invalid.
Result<PackFile> read_pack_file(const std::filesystem::path& data_dir);
inline constexpr const char* kPackMissingText = "приватный пакет ещё не создан";
// The one test of "missing" for every reader of the pack file: nothing at its name. Anything
// there (a file it cannot read, a folder, a link to nowhere) is a pack that does not read.
bool pack_file_missing(const std::filesystem::path& data_dir);
PackManifest build_pack_manifest(const PackFile& pack);
// Manifest of the pack file; none on any failure.
std::optional<PackManifest> pack_manifest_from_file(const std::filesystem::path& data_dir);

// The manifest stored in meta; none when absent, unreadable or invalid.
std::optional<PackManifest> stored_pack_manifest(Db& db);
// Compact record form as stored in meta (members in declared order).
OJson pack_manifest_to_record(const PackManifest& m);
// Generic JSON object (members sorted), optional section members left out when absent.
Json serialize_pack_manifest(const PackManifest& m);
Json serialize_manifest_sections(const std::vector<ManifestSection>& sections);

// State of the pack; never fails.
PackStatus read_pack_status(Db& db, const std::filesystem::path& data_dir);
OJson pack_status_to_json(const PackStatus& s);

// The member as trimmed text when it is a JSON string, else empty.
std::string json_str_trimmed(const Json& obj, std::string_view key);

}  // namespace tw
