/*
 * Exports the worker and company cards from the database to a password-encrypted JSON file and
 * imports them back. Export proves the password against the keystore, serializes the filled cards,
 * encrypts them with XChaCha20-Poly1305 and writes the result atomically. Import goes the other
 * way: it checks the outer file, derives the key, decrypts, parses, and saves inside one
 * transaction. The outer members stay readable because the KDF parameters and nonce are needed
 * before decryption, and the public key among them is bound to the ciphertext as associated data.
 */
#include "actions/bundle.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sodium.h>

#include <ctime>

#include "crypto/keys.hpp"
#include "db/transaction.hpp"
#include "files/dirs.hpp"
#include "records/convert.hpp"
#include "util/encoding.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw {
namespace {

constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// 16 MiB, the limit handed to the file read before any parsing starts.
constexpr std::size_t kMaxBundleBytes = 16u << 20;

// The system error part of a "{path}: {error}" text from the file helpers.
std::string system_part(const std::string& message, const std::filesystem::path& path) {
  // Callers put the path into their own wording, so it is cut here to avoid showing it twice. A
  // message without the prefix comes back whole.
  std::string prefix = path.string() + ": ";
  if (message.rfind(prefix, 0) == 0) return message.substr(prefix.size());
  return message;
}

// Zeroes a plaintext buffer when it goes out of scope.
struct Wiped {
  // A reference, so the guard must be declared after its string: it is then destroyed first, while
  // the buffer still exists.
  std::string& s;
  ~Wiped() { sodium_memzero(s.data(), s.size()); }
};

}  // namespace

// The member names are the file format. bundle_file_from_text reads the same names, so the two
// must change together.
OJson to_json(const BundleFile& f) {
  OJson o = OJson::object();
  o["format"] = f.format;
  o["version"] = f.version;
  o["pubkey"] = f.pubkey;
  o["npub"] = f.npub;
  o["createdAt"] = f.created_at;
  o["kdf"] = kdf_params_to_json(f.kdf);
  o["cipher"] = f.cipher;
  o["nonce"] = f.nonce;
  o["hint"] = f.hint;
  o["ciphertext"] = f.ciphertext;
  return o;
}

// Gives the text of the whole file, ciphertext included, and does not touch the disk itself.
std::string write_bundle_header(const BundleFile& f) { return dump_pretty(to_json(f)); }

Result<BundleFile> bundle_file_from_text(std::string_view text) {
  TW_TRY(Json v, parse_json(text));
  TW_TRY(const Json* o, as_object(v, "struct BundleFile"));
  Fields f{*o};
  BundleFile b;
  TW_TRY(b.format, f.str("format"));
  TW_TRY(b.version, f.u32("version"));
  TW_TRY(b.pubkey, f.str("pubkey"));
  TW_TRY(b.npub, f.str("npub"));
  TW_TRY(b.created_at, f.str("createdAt"));
  TW_TRY(Json kdf, f.any("kdf"));
  TW_TRY(b.kdf, kdf_params_from_value(kdf));
  TW_TRY(b.cipher, f.str("cipher"));
  TW_TRY(b.nonce, f.str("nonce"));
  // A file without a hint is accepted and keeps the field's default.
  if (o->contains("hint")) {
    TW_TRY(b.hint, f.str("hint"));
  }
  TW_TRY(b.ciphertext, f.str("ciphertext"));
  return b;
}

Result<BundleFile> read_bundle_file(const std::filesystem::path& path) {
  auto text = read_file(path, kMaxBundleBytes);
  if (!text) return errf("чтение {}: {}", path.string(), system_part(text.error(), path));
  return bundle_file_checked(*text);
}

// The order of checks decides which message the user sees: the version is tested before the
// cipher, so a newer file with another cipher asks for an update instead of reporting an unknown
// cipher.
Result<BundleFile> bundle_file_checked(std::string_view text) {
  auto b = bundle_file_from_text(text);
  if (!b) return errf("это не файл карточек tarnwick: {}", b.error());
  if (b->format != kBundleFormat) return errf("неизвестный формат {}: ожидался {}", b->format, kBundleFormat);
  if (b->version >= 2) return errf("файл новее приложения (версия {}), обновите tarnwick", b->version);
  if (b->cipher != kBundleCipher) return errf("неизвестный шифр {}", b->cipher);
  // These parameters come from the file and set the cost of key derivation, so they are bounded
  // here, before open_bundle spends memory and time on them.
  TW_CHECK(check_kdf_params_bounds(b->kdf));
  return b;
}

// A card that is not exported is written as null, so both members are present in the text.
std::string bundle_inner_to_text(const BundleInner& inner) {
  OJson o = OJson::object();
  o["worker"] = inner.worker ? profile_row_to_json(*inner.worker) : OJson(nullptr);
  o["company"] = inner.company ? company_row_to_json(*inner.company) : OJson(nullptr);
  o["exportedAt"] = inner.exported_at;
  o["appVersion"] = inner.app_version;
  return dump_compact(o);
}

Result<BundleInner> bundle_inner_from_text(std::string_view text) {
  TW_TRY(Json v, parse_json(text));
  TW_TRY(const Json* o, as_object(v, "struct BundleInner"));
  Fields f{*o};
  BundleInner in;
  if (f.has("worker")) {
    TW_TRY(in.worker, profile_row_from_json(o->at("worker")));
  }
  if (f.has("company")) {
    TW_TRY(in.company, company_row_from_json(o->at("company")));
  }
  TW_TRY(in.exported_at, f.str("exportedAt"));
  TW_TRY(in.app_version, f.str("appVersion"));
  return in;
}

// Export and open_bundle must build the same bytes here, in the form "format:v1:pubkey", or
// decryption fails. That also makes a bundle with an edited pubkey unreadable. The 1 is a literal,
// not the version member of the file.
std::string bundle_aad(std::string_view pubkey) { return fmt::format("{}:v{}:{}", kBundleFormat, 1, pubkey); }

// Draws a fresh 16-byte salt on each call, so two exports under one password get different keys.
KdfParams new_bundle_kdf() {
  KdfParams k = kdf_params_default();
  uint8_t salt[16];
  random_bytes(salt, sizeof salt);
  k.salt = base64_encode(ByteView(salt, sizeof salt));
  return k;
}

std::filesystem::path default_bundle_path(const std::filesystem::path& data_dir, std::string_view npub) {
  // Skips the five characters of "npub1" and takes up to eight more: "npub1abcdefghijk" gives
  // "abcdefgh". The size test keeps substr from throwing on a shorter text.
  std::string short_npub(npub.size() > 5 ? npub.substr(5, 8) : std::string_view());
  std::time_t now = static_cast<std::time_t>(unix_now());
  std::tm utc{};
  // UTC, to the minute: a second export within the same minute gets the same default name.
  gmtime_r(&now, &utc);
  return data_dir / fmt::format("tarnwick-cards-{}-{:%Y%m%d-%H%M}.{}", short_npub, utc, "zarerud.json");
}

std::string encryption_error_text(std::string_view cipher_error) { return fmt::format("шифрование: {}", cipher_error); }

std::string bundle_write_error(const std::filesystem::path& path, std::string_view system_error) {
  return fmt::format("запись {}: {}", path.string(), system_error);
}

Result<BundleInner> open_bundle(const BundleFile& file, std::string_view password) {
  TW_TRY(Secret32 key, derive_key_argon2id(file.kdf, password));
  auto cipher = base64_decode(file.ciphertext);
  if (!cipher) return errf("шифротекст: {}", cipher.error());
  auto nonce = base64_decode(file.nonce);
  if (!nonce) return errf("nonce: {}", nonce.error());
  // libsodium takes the nonce as a bare pointer and reads 24 bytes, so a shorter one would be read
  // past its end.
  if (nonce->size() != kNonceBytes) return err("некорректный nonce (ожидалось 24 байта)");

  const std::string aad = bundle_aad(file.pubkey);
  // Authentication fails in the same way for a wrong password and for altered data, so one message
  // names both causes.
  const char* decrypt_error = "не удалось расшифровать: неверный пароль или файл повреждён";
  // Without this test the subtraction below would wrap around: 10 bytes minus a 16-byte tag is a
  // huge unsigned size.
  if (cipher->size() < kTagBytes) return err(decrypt_error);
  std::string plain(cipher->size() - kTagBytes, '\0');
  // Set up before decryption, so the buffer is wiped on every return that follows, including a
  // failed parse.
  Wiped wipe_plain{plain};
  unsigned long long plain_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plain_len, nullptr,
                                                 cipher->data(), cipher->size(),
                                                 reinterpret_cast<const unsigned char*>(aad.data()), aad.size(),
                                                 nonce->data(), key.data()) != 0)
    return err(decrypt_error);
  plain.resize(plain_len);
  auto inner = bundle_inner_from_text(plain);
  if (!inner) return errf("содержимое файла: {}", inner.error());
  return inner;
}

Result<CardsExportReport> export_cards_bundle(Db& db, const std::filesystem::path& data_dir,
                                              std::string_view password,
                                              const std::optional<std::filesystem::path>& path, std::string_view hint) {
  TW_TRY(KeystoreFile ks, keystore_load(data_dir));
  // The unlocked result is not used. This only proves that the password is the keystore's own, so
  // a typo cannot produce a bundle that the user is unable to open.
  TW_CHECK(keystore_unlock(ks, password));

  TW_TRY(auto worker, read_profile_row(db));
  TW_TRY(auto company, read_company_row(db));
  BundleInner inner;
  if (profile_present(worker)) inner.worker = std::move(worker);
  if (company_present(company)) inner.company = std::move(company);
  // Stops before any key derivation or file work when neither card is filled.
  if (!inner.worker && !inner.company) return err("карточки пусты — экспортировать нечего");
  inner.exported_at = rfc3339_now();
  std::string plain = bundle_inner_to_text(inner);
  Wiped wipe_plain{plain};

  BundleFile file;
  // The parameters and salt travel in the file, since open_bundle needs the same ones to derive
  // this key again.
  file.kdf = new_bundle_kdf();
  TW_TRY(Secret32 key, derive_key_argon2id(file.kdf, password));
  uint8_t nonce[kNonceBytes];
  random_bytes(nonce, sizeof nonce);
  const std::string aad = bundle_aad(ks.pubkey);
  // The ciphertext is the plaintext plus a 16-byte tag: 100 bytes become 116.
  Bytes cipher(plain.size() + kTagBytes);
  unsigned long long cipher_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(
          cipher.data(), &cipher_len, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
          reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), nullptr, nonce, key.data()) != 0)
    return err(encryption_error_text("aead::Error"));
  cipher.resize(cipher_len);

  // The format, version and cipher members are not set here; they keep BundleFile's defaults,
  // which have to pass bundle_file_checked on import.
  file.pubkey = ks.pubkey;
  file.npub = ks.npub;
  file.created_at = rfc3339_now();
  file.nonce = base64_encode(ByteView(nonce, sizeof nonce));
  file.hint = std::string(trim_ws(hint));
  file.ciphertext = base64_encode(cipher);
  const std::string text = write_bundle_header(file);

  const std::filesystem::path target = path ? *path : default_bundle_path(data_dir, ks.npub);
  const std::filesystem::path parent = target.parent_path();
  // A bare file name has an empty parent, and a parent such as "/" has an empty last component;
  // neither needs a folder created.
  if (!parent.empty() && !parent.filename().empty()) {
    if (auto e = directory_error(create_folder_with_parents(parent), parent)) return err(*e);
  }
  // Written to a temp file with mode 0600 and renamed: no half-written bundle stays behind.
  if (auto w = write_file_atomic(target, text, 0600); !w)
    return err(bundle_write_error(target, system_part(w.error(), target)));

  CardsExportReport r;
  r.path = target.string();
  std::error_code ec;
  auto size = std::filesystem::file_size(target, ec);
  // The bundle is already in place, so a failed size query reports 0 instead of failing the
  // export.
  r.bytes = ec ? 0 : static_cast<uint64_t>(size);
  r.pubkey = ks.pubkey;
  r.npub = ks.npub;
  r.has_worker = inner.worker.has_value();
  r.has_company = inner.company.has_value();
  // Whole KiB, rounded down: 1500 bytes show as 1, and 900 as 0.
  r.summary = fmt::format("экспортировано в {} ({} КиБ, зашифровано паролем)", r.path, r.bytes / 1024);
  return r;
}

Result<CardsImportReport> import_cards_bundle(Db& db, const std::filesystem::path& data_dir,
                                              std::string_view password, const std::filesystem::path& path,
                                              bool overwrite) {
  TW_TRY(BundleFile file, read_bundle_file(path));
  // The password is the one the bundle was made with. The local keystore is loaded below just for
  // its public key and is not unlocked.
  TW_TRY(BundleInner inner, open_bundle(file, password));

  TW_TRY(KeystoreFile ks, keystore_load(data_dir));
  CardsImportReport r;
  r.path = path.string();
  r.source_pubkey = file.pubkey;
  // Compares public keys to tell whether the bundle belongs to this identity. A foreign one needs
  // overwrite, which then also replaces cards that are already filled.
  r.same_identity = ks.pubkey == file.pubkey;
  r.exported_at = inner.exported_at;
  if (!overwrite && !r.same_identity)
    return errf("файл от другого ключа ({}), для импорта в текущую личность добавьте --overwrite", file.npub);

  // Checked and written under the write lock: a card filled meanwhile is not overwritten unasked.
  TW_CHECK(immediate_transaction(db, [&]() -> Status {
    TW_TRY(auto local_worker, read_profile_row(db));
    TW_TRY(auto local_company, read_company_row(db));
    // An empty local card is filled without asking; a filled one is replaced only with overwrite.
    // A card missing from the bundle is neither written nor counted as skipped.
    const bool write_worker = inner.worker && (!profile_present(local_worker) || overwrite);
    const bool write_company = inner.company && (!company_present(local_company) || overwrite);
    // The company card is checked before anything is written, so a refused bundle changes nothing.
    if (write_company) TW_CHECK(validate_company_row(*inner.company));
    if (inner.worker) {
      if (write_worker) {
        TW_CHECK(save_profile_row(db, *inner.worker));
        // These flags are set before the commit, but an error from the transaction returns without
        // the report, so they never describe a write that did not last.
        r.worker_imported = true;
      } else {
        r.worker_skipped = true;
      }
    }
    if (inner.company) {
      if (write_company) {
        TW_CHECK(save_company_row(db, *inner.company));
        r.company_imported = true;
      } else {
        r.company_skipped = true;
      }
    }
    return ok_status();
  }));

  std::vector<std::string> lines;
  if (r.worker_imported) lines.emplace_back("карточка соискателя импортирована");
  if (r.company_imported) lines.emplace_back("карточка компании импортирована");
  if (r.worker_skipped) lines.emplace_back("карточка соискателя пропущена (уже заполнена)");
  if (r.company_skipped) lines.emplace_back("карточка компании пропущена (уже заполнена)");
  // The warning about a foreign key takes precedence; the note that the file held no cards appears
  // only for the same identity. The emptiness test has to come before the closing line is added.
  if (!r.same_identity)
    lines.push_back(fmt::format("внимание: файл от другого ключа ({})", file.npub));
  else if (lines.empty())
    lines.emplace_back("в файле не было карточек");
  lines.emplace_back("публикация не выполнялась");
  r.summary = fmt::format("{}", fmt::join(lines, "; "));
  return r;
}

OJson to_json(const CardsExportReport& r) {
  OJson o = OJson::object();
  o["path"] = r.path;
  o["bytes"] = r.bytes;
  o["pubkey"] = r.pubkey;
  o["npub"] = r.npub;
  o["hasWorker"] = r.has_worker;
  o["hasCompany"] = r.has_company;
  o["summary"] = r.summary;
  return o;
}

OJson to_json(const CardsImportReport& r) {
  OJson o = OJson::object();
  o["path"] = r.path;
  o["sourcePubkey"] = r.source_pubkey;
  o["sameIdentity"] = r.same_identity;
  o["workerImported"] = r.worker_imported;
  o["companyImported"] = r.company_imported;
  o["workerSkipped"] = r.worker_skipped;
  o["companySkipped"] = r.company_skipped;
  // Taken from the encrypted content, not from the readable createdAt of the outer file.
  o["exportedAt"] = r.exported_at;
  o["summary"] = r.summary;
  return o;
}

// The generic forms are built from to_json, so a new member has to be added only there.
Json to_value(const BundleFile& f) { return to_generic(to_json(f)); }
Json to_value(const CardsExportReport& r) { return to_generic(to_json(r)); }
Json to_value(const CardsImportReport& r) { return to_generic(to_json(r)); }

}  // namespace tw
