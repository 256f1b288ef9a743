// The two pack files in the data directory: "pack.enc.json" (sealed sections) and
// "pack.keys.json" (section keys sealed under a key derived from the identity secret), the seal
// and open of one section, and the stored manifest. Both files are replaced atomically; the key
// file is 0600 from creation.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/aead.hpp"
#include "crypto/keys.hpp"
#include "db/db.hpp"
#include "pack/manifest.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

inline constexpr const char* kPackFileName = "pack.enc.json";
inline constexpr const char* kPackKeysFileName = "pack.keys.json";

using SectionKeys = std::map<std::string, Secret32>;  // section id -> key, byte order of the id

// The opened key file. Callers compare `pack_id` with the pack file's `id` before use.
// `previous` holds the keys a rotation replaced while the pack file may still be sealed under
// them: the rotation writes the key file with both, then the pack file, then the key file
// without them. Sealed inside the key file as the optional member "previous" of the inner
// object, beside "keys"; a file without it reads as always.
struct PackKeys {
  std::string pack_id;
  SectionKeys keys;
  SectionKeys previous;
};

// SHA-256(identity secret || "tarnwick-pack-keys-v1").
Secret32 derive_pack_keys_key(const Secret32& identity);

// 32 lowercase hex of SHA-256(key || "pack-key-check:v1:{pack id}:{section id}"): tells which key
// an envelope is sealed under without opening it.
std::string section_key_check(const Secret32& key, std::string_view pack_id, std::string_view section_id);

// AAD "pack:v1:{pack id}:{section id}"; fresh random nonce; the envelope carries its key check.
Result<Envelope> encrypt_section(const Secret32& key, std::string_view pack_id, std::string_view section_id,
                                 std::string_view plaintext);

// Why an envelope did not open under a key: `other_key` when it does not authenticate and its
// key check (when it has one) names another key; `damaged` for everything else (bad base64 or
// nonce, a check naming this key, text that is not UTF-8 or does not match its hash).
enum class SectionFault { none, damaged, other_key };
Result<std::string> decrypt_section(const Secret32& key, std::string_view pack_id, const Envelope& env,
                                    SectionFault* fault = nullptr);

// `previous` (may be empty) is written only while a rotation has not replaced the pack file.
Status write_pack_keys(const std::filesystem::path& data_dir, const Secret32& identity, std::string_view pack_id,
                       const SectionKeys& keys, const SectionKeys& previous = {});
// Opens the key file under the pack's shared lock; never writes. A rotation cut short (the file
// still holds `previous`) is settled in memory against "pack.enc.json": each section takes the
// key its envelope opens under, so the keys always open the pack on disk. The next save or
// rotation, under the exclusive lock, writes the settled keys.
Result<PackKeys> load_pack_keys(const std::filesystem::path& data_dir, const Secret32& identity);
// The key file's text opened under the identity (no file access, nothing settled).
Result<PackKeys> open_pack_keys_text(std::string_view text, const Secret32& identity);

// Record form of "pack.enc.json" (declared order, `filesStats` and `sig` left out when absent).
OJson pack_file_to_json(const PackFile& pack);
// Writes "pack.enc.json" pretty, signed by the identity (`sign_pack_file`); an existing file's
// permission bits are kept.
Status write_pack_file(const std::filesystem::path& data_dir, const PackFile& pack, const Secret32& identity);

// The pack file's signature: BIP-340 by the identity key over SHA-256 of the signed text,
// "tarnwick-pack-sig:v1:" and the file's top-level object without "sig", compact, every
// object's members in the order they stand, unknown members included (docs/ARCHITECTURE.md,
// "The pack file's signed text", defines it exactly). It lets an employer holding a copy tell
// the candidate's file from a damaged or forged one; readers that do not know it ignore it.

// The signed text of a file's object; none when it is not one a writer of the file makes (not
// an object, a number other than an integer from 0 to 2^53 - 1). The digest is its SHA-256.
std::optional<std::string> pack_signed_text(const OJson& file);
std::optional<Digest32> pack_file_digest(const OJson& file);
// Signs the fields as `pack_file_to_json` writes them; the file as read is dropped.
Status sign_pack_file(PackFile& pack, const Secret32& identity);
enum class PackSignature { absent, valid, invalid };
// `signer`: 64 hex of the x-only key that must have signed (a grant's candidate). Checked over
// the file as read while the fields are still those it gave, else over the fields as written.
PackSignature pack_file_signature(const PackFile& pack, std::string_view signer);

Status store_pack_manifest(Db& db, const PackManifest& m);
// read_pack_file, build_pack_manifest, store_pack_manifest.
Result<PackManifest> refresh_pack_manifest(Db& db, const std::filesystem::path& data_dir);

// Copies `file` to "{name}.bak-YYYYmmdd-HHMMSS" (UTC) beside it, never over an existing file
// (a numbered suffix is added instead). Nothing to do when `file` does not exist.
Status backup_file(const std::filesystem::path& file);

}  // namespace tw
