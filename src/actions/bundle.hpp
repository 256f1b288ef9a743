// Cards bundle: the worker and company cards in one JSON file, encrypted with
// XChaCha20-Poly1305 under an Argon2id key from the identity's password.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "actions/cards.hpp"
#include "db/db.hpp"
#include "keystore/keystore.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

inline constexpr const char* kBundleFormat = "ravirada-dored-iruzov";
inline constexpr const char* kBundleCipher = "xchacha20poly1305";
inline constexpr const char* kBundleAppVersion = "0.19.2";

struct BundleFile {
  std::string format = kBundleFormat;
  uint32_t version = 1;
  std::string pubkey;
  std::string npub;
  std::string created_at;
  KdfParams kdf;
  std::string cipher = kBundleCipher;
  std::string nonce;  // base64 of 24 bytes
  std::string hint;
  std::string ciphertext;  // base64 of ciphertext + tag
};

struct BundleInner {
  std::optional<ProfileRow> worker;
  std::optional<CompanyRow> company;
  std::string exported_at;
  std::string app_version = kBundleAppVersion;
};

struct CardsExportReport {
  std::string path;
  uint64_t bytes = 0;
  std::string pubkey;
  std::string npub;
  bool has_worker = false;
  bool has_company = false;
  std::string summary;
};

struct CardsImportReport {
  std::string path;
  std::string source_pubkey;
  bool same_identity = false;
  bool worker_imported = false;
  bool company_imported = false;
  bool worker_skipped = false;
  bool company_skipped = false;
  std::string exported_at;
  std::string summary;
};

// Pretty JSON of the header and body, members in declared order.
std::string write_bundle_header(const BundleFile& f);
// Reads and checks format, version (below 2) and cipher; no password needed.
Result<BundleFile> read_bundle_file(const std::filesystem::path& path);
// Reader of the file text alone (no format checks).
Result<BundleFile> bundle_file_from_text(std::string_view text);
// The file text read and checked as read_bundle_file does.
Result<BundleFile> bundle_file_checked(std::string_view text);

std::string bundle_inner_to_text(const BundleInner& inner);
// Derives the key from the file's kdf, decrypts and reads the inner cards.
Result<BundleInner> open_bundle(const BundleFile& file, std::string_view password);
Result<BundleInner> bundle_inner_from_text(std::string_view text);

// "ravirada-dored-iruzov:v1:{pubkey}".
std::string bundle_aad(std::string_view pubkey);
// Default parameters with 16 fresh random salt bytes.
KdfParams new_bundle_kdf();
// "tarnwick-cards-{npub chars 6..13}-{%Y%m%d-%H%M}.zarerud.json" in the data directory.
std::filesystem::path default_bundle_path(const std::filesystem::path& data_dir, std::string_view npub);
std::string encryption_error_text(std::string_view cipher_error);
std::string bundle_write_error(const std::filesystem::path& path, std::string_view system_error);

Result<CardsExportReport> export_cards_bundle(Db& db, const std::filesystem::path& data_dir,
                                              std::string_view password,
                                              const std::optional<std::filesystem::path>& path, std::string_view hint);
Result<CardsImportReport> import_cards_bundle(Db& db, const std::filesystem::path& data_dir,
                                              std::string_view password, const std::filesystem::path& path,
                                              bool overwrite);

// Records in declared order; to_value gives the same members sorted.
OJson to_json(const BundleFile& f);
OJson to_json(const CardsExportReport& r);
OJson to_json(const CardsImportReport& r);
Json to_value(const BundleFile& f);
Json to_value(const CardsExportReport& r);
Json to_value(const CardsImportReport& r);

}  // namespace tw
