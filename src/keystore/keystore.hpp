// The node's identity in "keystore.json": the secp256k1 secret encrypted with
// XChaCha20-Poly1305 under an Argon2id key from the user's password.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/keys.hpp"
#include "db/db.hpp"
#include "records/identity_status.hpp"
#include "util/file_lock.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

inline constexpr const char* kKeystoreFormat = "dozoredi-vizuvure";
inline constexpr const char* kKeystoreFileName = "keystore.json";
inline constexpr const char* kKeystoreLockFileName = "keystore.lock";
// How long a write of the keystore waits for another program's.
inline constexpr std::chrono::seconds kKeystoreLockWait{30};

struct KdfParams {
  std::string alg = "argon2id";
  std::string salt;  // standard base64
  uint32_t m = 65536;  // KiB
  uint32_t t = 3;
  uint32_t p = 1;
};

KdfParams kdf_params_default();
// Members alg, salt, m, t, p in this order.
OJson kdf_params_to_json(const KdfParams& k);
// Strict reader of the kdf object (all five members, integers 0..2^32-1).
Result<KdfParams> kdf_params_from_value(const Json& v);
// Upper bounds for parameters read from a file: 16 times what this system writes itself, so
// a crafted keystore, bundle or key file cannot make the node derive for hours or allocate
// gigabytes. Files written with the defaults stay far inside.
inline constexpr uint32_t kKdfBoundFactor = 16;
inline constexpr uint32_t kKdfMaxMemoryKib = 65536 * kKdfBoundFactor;  // 1 GiB
inline constexpr uint32_t kKdfMaxTime = 3 * kKdfBoundFactor;
inline constexpr uint32_t kKdfMaxLanes = 1 * kKdfBoundFactor;
// Refuses m, t or p above those bounds, naming the parameter and its limit. Needs no password;
// every reader of parameters from a file calls it (derive_key_argon2id does too) before any
// derivation.
Status check_kdf_params_bounds(const KdfParams& kdf);
// Checks the parameters and runs Argon2id (version 0x13) to a 32-byte key.
Result<Secret32> derive_key_argon2id(const KdfParams& kdf, std::string_view password);

struct KeystoreFile {
  uint32_t version = 1;
  std::string format = kKeystoreFormat;
  std::string label;
  std::string pubkey;
  std::string compressed;
  std::string npub;
  std::string did;
  std::string created_at;
  KdfParams kdf;
  std::string cipher = "xchacha20poly1305";
  std::string nonce;
  std::string ciphertext;
};

OJson keystore_to_json(const KeystoreFile& k);
// Reads the text of "keystore.json": "keystore: {}", the format and version checks.
Result<KeystoreFile> keystore_parse(std::string_view text);

std::filesystem::path keystore_path(const std::filesystem::path& data_dir);
bool keystore_exists(const std::filesystem::path& data_dir);
Result<KeystoreFile> keystore_load(const std::filesystem::path& data_dir);
Result<KeyPair> keystore_unlock(const KeystoreFile& file, std::string_view password);
Result<KeyPair> keystore_open(const std::filesystem::path& data_dir, std::string_view password);

struct KeystoreCreated {
  std::filesystem::path path;
  KeystoreFile file;
  std::string nsec;  // shown to the user once
  KeystoreCreated() = default;
  KeystoreCreated(KeystoreCreated&&) = default;
  KeystoreCreated& operator=(KeystoreCreated&&) = default;
  ~KeystoreCreated() { secure_zero(nsec.data(), nsec.size()); }
};

// The keystore's lock across programs ("keystore.lock" in the data directory): every write of
// "keystore.json" holds it exclusively from its look for an existing file through the backup
// and the write, and an import or a create holds it on to the meta rows, so two programs
// creating keys at once never write over each other's key unseen. Re-entrant on one thread.
// When another program still holds it after `wait`: "keystore занят другой программой …".
Result<FileLock> lock_keystore(const std::filesystem::path& data_dir,
                               std::chrono::milliseconds wait = kKeystoreLockWait);

// Writes a new "keystore.json" (0600, atomic) under the keystore's lock, first copying an
// existing one to "keystore.json.bak-YYYYmmdd-HHMMSS" (UTC, 0600). The old file is read with
// read_data_file: one that is no regular file or is over kKeystoreMaxBytes is refused, and
// nothing is written.
Result<KeystoreCreated> keystore_create(const std::filesystem::path& data_dir, const Secret32& secret,
                                        std::string_view password, std::string_view label,
                                        std::optional<KdfParams> kdf = std::nullopt);
// Meta rows nostr_pubkey, nostr_npub, nostr_did, identity_created_at, keystore_label and the did
// of the own worker card.
Status identity_meta_save(Db& db, const KeystoreFile& file);
IdentityStatus identity_summary(const KeystoreFile& file, const std::filesystem::path& path);
// The status of a data directory: exists false with null facts when there is no keystore.
Result<IdentityStatus> identity_status(const std::filesystem::path& data_dir);
Result<IdentityStatus> keystore_import(Db& db, const std::filesystem::path& data_dir, std::string_view secret_text,
                                       std::string_view password, std::string_view label);
Result<std::string> keystore_export_nsec(const std::filesystem::path& data_dir, std::string_view password);

}  // namespace tw
