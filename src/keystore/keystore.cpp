/*
 * Keeps one secret key in a password-protected JSON file in the data directory. Creating it
 * derives a 32-byte key from the password with Argon2id and seals the secret with
 * XChaCha20-Poly1305, with the public key bound in as associated data. Unlocking runs the same
 * steps backwards from the parameters stored in the file, then checks that the secret really
 * yields the stored public key. Writers look for an old keystore, back it up and replace it under
 * an exclusive file lock, and importing also copies the public identity fields into the database.
 */
#include "keystore/keystore.hpp"

#include <argon2.h>
#include <sodium.h>

#include <ctime>
#include <system_error>

#include "crypto/event.hpp"
#include "db/meta.hpp"
#include "sdjwt/did_key.hpp"
#include "util/encoding.hpp"
#include "util/fs.hpp"
#include "util/time.hpp"

namespace tw {
namespace {

// libsodium takes the nonce as a bare pointer without a length, so keystore_unlock must compare
// the decoded size with this before decrypting. At 24 bytes a nonce can be picked at random for
// each sealing without a practical chance of repeating.
constexpr std::size_t kNonceLen = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;  // 24

// Sealing and opening must build exactly the same text, or authentication fails. Editing `pubkey`
// in the file therefore gives the same error as a wrong password. Changing this layout would make
// existing keystores impossible to open.
std::string associated_data(std::string_view pubkey) { return fmt::format("{}:v{}:{}", kKeystoreFormat, 1, pubkey); }

// Unicode scalar values of UTF-8 text (bytes that do not continue a sequence).
std::size_t char_count(std::string_view s) {
  // Continuation bytes have the form 10xxxxxx and are skipped. Eight Cyrillic letters take 16
  // bytes but count as 8, so the password minimum is the same in any script.
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xc0) != 0x80) ++n;
  return n;
}

// Record readers: kinds of present members in declared order, then the first missing one.
template <std::size_t N>
Status check_members(const Json& obj, const char* const (&names)[N],
                     const std::function<Status(std::size_t, const Json&)>& read) {
  // Two passes, so a wrong type is reported ahead of a missing member: {"salt": 5} fails on the
  // type of `salt` although `alg` is missing too. `read` gets the position in `names`, so the
  // switch in each caller has to follow the order of its array.
  for (std::size_t i = 0; i < N; ++i) {
    auto it = obj.find(names[i]);
    if (it != obj.end()) TW_CHECK(read(i, *it));
  }
  for (std::size_t i = 0; i < N; ++i)
    if (!obj.contains(names[i])) return errf("missing field `{}`", names[i]);
  return {};
}

Status read_string(const Json& v, std::string& out) {
  if (!v.is_string()) return errf("invalid type: {}, expected a string", describe_json_kind(v));
  out = v.get<std::string>();
  return {};
}

// The value is wrapped in a one-member object so that the usual field reader does the type and
// range check and words the error.
Status read_u32(const Json& v, uint32_t& out) {
  Json wrap = Json::object();
  wrap["v"] = v;
  auto r = Fields{wrap}.u32("v");
  if (!r) return err(r.error());
  out = *r;
  return {};
}

// The first two steps of a new keystore: the password's length, then the data directory
// (0700, with its parents).
Status prepare_new_keystore(const std::filesystem::path& data_dir, std::string_view password) {
  // Checked before the directory is made, so a password that is too short leaves nothing on disk.
  if (char_count(password) < 8) return errf("пароль короче {} символов — keystore не создан", 8);
  std::vector<std::string> warnings;  // the node that opened the directory reported them
  if (auto made = create_private_dir(data_dir, warnings); !made) return errf("каталог данных: {}", made.error());
  return ok_status();
}

}  // namespace

KdfParams kdf_params_default() { return KdfParams{}; }

OJson kdf_params_to_json(const KdfParams& k) {
  OJson o = OJson::object();
  o["alg"] = k.alg;
  o["salt"] = k.salt;
  o["m"] = k.m;
  o["t"] = k.t;
  o["p"] = k.p;
  return o;
}

Result<KdfParams> kdf_params_from_value(const Json& v) {
  if (!v.is_object()) return errf("invalid type: {}, expected struct KdfParams", describe_json_kind(v));
  static const char* const names[] = {"alg", "salt", "m", "t", "p"};
  KdfParams k;
  TW_CHECK(check_members(v, names, [&](std::size_t i, const Json& x) -> Status {
    switch (i) {
      case 0: return read_string(x, k.alg);
      case 1: return read_string(x, k.salt);
      case 2: return read_u32(x, k.m);
      case 3: return read_u32(x, k.t);
      default: return read_u32(x, k.p);
    }
  }));
  return k;
}

// Caps the memory, passes and lanes that a keystore file can ask for, since these numbers come
// from the file and are used before the password can be verified.
Status check_kdf_params_bounds(const KdfParams& kdf) {
  if (kdf.m > kKdfMaxMemoryKib)
    return errf("параметры Argon2id: память m = {} КиБ больше допустимых {} КиБ", kdf.m, kKdfMaxMemoryKib);
  if (kdf.t > kKdfMaxTime)
    return errf("параметры Argon2id: число проходов t = {} больше допустимых {}", kdf.t, kKdfMaxTime);
  if (kdf.p > kKdfMaxLanes)
    return errf("параметры Argon2id: число потоков p = {} больше допустимых {}", kdf.p, kKdfMaxLanes);
  return {};
}

// Rejects unusable parameters first, then picks one of two libraries for the same function. Both
// must give the same 32 bytes for the same input, or keystores would open on one path and not on
// the other.
Result<Secret32> derive_key_argon2id(const KdfParams& kdf, std::string_view password) {
  if (kdf.alg != "argon2id") return errf("неизвестный KDF: {}", kdf.alg);
  auto salt = base64_decode(kdf.salt);
  if (!salt) return errf("salt: {}", salt.error());
  if (salt->size() < 8) return err("salt короче 8 байт");
  // Argon2 needs at least 8 KiB of memory per lane: with p = 4, m = 31 is refused and m = 32
  // passes. The product is computed in 64 bits so that a huge p cannot wrap it to a small number.
  // A p of 0 gets through here and is caught two checks below.
  if (kdf.m < 8 || static_cast<uint64_t>(kdf.m) < 8ull * kdf.p) return err("параметры Argon2id: memory cost is too small");
  if (kdf.t == 0) return err("параметры Argon2id: time cost is too small");
  if (kdf.p == 0) return err("параметры Argon2id: not enough threads");
  if (kdf.p > 16777215) return err("параметры Argon2id: too many threads");
  // Has to come before either library call, because those allocate the memory the parameters ask
  // for.
  TW_CHECK(check_kdf_params_bounds(kdf));
  Secret32 key;
  // libsodium's Argon2id (the same function, with its vectorized block fill) takes one lane and a
  // 16-byte salt: what the node writes. Other parameters from a file go to libargon2.
  if (kdf.p == 1 && salt->size() == crypto_pwhash_argon2id_SALTBYTES &&
      static_cast<uint64_t>(kdf.m) * 1024 >= crypto_pwhash_argon2id_MEMLIMIT_MIN &&
      kdf.t >= crypto_pwhash_argon2id_OPSLIMIT_MIN && password.size() <= crypto_pwhash_argon2id_PASSWD_MAX &&
      sodium_init() >= 0) {
    // The parameters store memory in KiB while libsodium takes bytes, so m = 65536 is passed as
    // 67108864. libargon2 below takes KiB directly.
    if (crypto_pwhash_argon2id(key.data(), 32, password.data(), password.size(), salt->data(), kdf.t,
                               static_cast<std::size_t>(kdf.m) * 1024, crypto_pwhash_argon2id_ALG_ARGON2ID13) != 0)
      return err("Argon2id: не хватило памяти для вычисления ключа");
    return key;
  }
  int rc = argon2id_hash_raw(kdf.t, kdf.m, kdf.p, password.data(), password.size(), salt->data(), salt->size(),
                             key.data(), 32);
  if (rc != ARGON2_OK) return errf("Argon2id: {}", argon2_error_message(rc));
  return key;
}

OJson keystore_to_json(const KeystoreFile& k) {
  OJson o = OJson::object();
  o["version"] = k.version;
  o["format"] = k.format;
  o["label"] = k.label;
  o["pubkey"] = k.pubkey;
  o["compressed"] = k.compressed;
  o["npub"] = k.npub;
  o["did"] = k.did;
  o["created_at"] = k.created_at;
  o["kdf"] = kdf_params_to_json(k.kdf);
  o["cipher"] = k.cipher;
  o["nonce"] = k.nonce;
  o["ciphertext"] = k.ciphertext;
  return o;
}

// Parses and checks the shape of the file only; no password is involved and nothing is decrypted.
// The format and version are compared after the members have been read, so a file lacking a member
// reports that first.
Result<KeystoreFile> keystore_parse(std::string_view text) {
  auto parsed = parse_json(text, ParseLimits{.max_bytes = kKeystoreMaxBytes});
  if (!parsed) return errf("keystore: {}", parsed.error());
  const Json& v = *parsed;
  if (!v.is_object()) return errf("keystore: invalid type: {}, expected struct KeystoreFile", describe_json_kind(v));
  // The position in this array is the case number in the switch below, for example `created_at` is
  // 7 and `kdf` is 8. A new member needs both places changed together.
  static const char* const names[] = {"version", "format", "label",      "pubkey", "compressed", "npub",
                                      "did",     "created_at", "kdf", "cipher", "nonce",      "ciphertext"};
  KeystoreFile k;
  auto st = check_members(v, names, [&](std::size_t i, const Json& x) -> Status {
    switch (i) {
      case 0: return read_u32(x, k.version);
      case 1: return read_string(x, k.format);
      case 2: return read_string(x, k.label);
      case 3: return read_string(x, k.pubkey);
      case 4: return read_string(x, k.compressed);
      case 5: return read_string(x, k.npub);
      case 6: return read_string(x, k.did);
      case 7: return read_string(x, k.created_at);
      // The nested error is passed on without a prefix of its own; the one added after the loop
      // makes it, for example, "keystore: missing field `salt`".
      case 8: {
        auto kdf = kdf_params_from_value(x);
        if (!kdf) return err(kdf.error());
        k.kdf = std::move(*kdf);
        return {};
      }
      case 9: return read_string(x, k.cipher);
      case 10: return read_string(x, k.nonce);
      default: return read_string(x, k.ciphertext);
    }
  });
  if (!st) return errf("keystore: {}", st.error());
  if (k.format != kKeystoreFormat) return errf("это не keystore tarnwick: format={}", k.format);
  if (k.version != 1) return errf("версия keystore {} не поддержана", k.version);
  return k;
}

std::filesystem::path keystore_path(const std::filesystem::path& data_dir) { return data_dir / kKeystoreFileName; }

bool keystore_exists(const std::filesystem::path& data_dir) {
  // With an error_code the call does not throw; a path that cannot be examined counts as absent.
  std::error_code ec;
  return std::filesystem::exists(keystore_path(data_dir), ec);
}

Result<KeystoreFile> keystore_load(const std::filesystem::path& data_dir) {
  auto path = keystore_path(data_dir);
  auto text = read_data_file(path, kKeystoreMaxBytes);
  if (!text) {
    // read_file gives "{path}: {system error}".
    return errf("чтение {}", text.error());
  }
  return keystore_parse(*text);
}

// Derives the key from the password, decrypts, and returns the pair only if it matches the stored
// public key. A wrong password and altered ciphertext cannot be told apart, since both fail
// authentication, so they share one message.
Result<KeyPair> keystore_unlock(const KeystoreFile& file, std::string_view password) {
  // derive_key_argon2id checks this as well, but only after the algorithm and the salt; here
  // excessive costs are reported first.
  TW_CHECK(check_kdf_params_bounds(file.kdf));
  TW_TRY(Secret32 key, derive_key_argon2id(file.kdf, password));
  auto nonce = base64_decode(file.nonce);
  if (!nonce) return errf("nonce: {}", nonce.error());
  auto ct = base64_decode(file.ciphertext);
  if (!ct) return errf("ciphertext: {}", ct.error());
  if (nonce->size() != kNonceLen) return errf("повреждённый keystore: nonce должен быть {} байта", kNonceLen);
  std::string ad = associated_data(file.pubkey);
  // Guards the subtraction below: sizes are unsigned, so fewer than 16 bytes would wrap to a huge
  // allocation. An intact keystore has 48 bytes here, the 32-byte secret plus the 16-byte tag.
  if (ct->size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) return err("неверный пароль или повреждённый keystore");
  Bytes plain(ct->size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long plain_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr, ct->data(), ct->size(),
                                                 reinterpret_cast<const unsigned char*>(ad.data()), ad.size(),
                                                 nonce->data(), key.data()) != 0)
    return err("неверный пароль или повреждённый keystore");
  // Overwrites the decrypted secret on each return from here on. It is declared after `plain`, so
  // it is destroyed first, while the buffer it refers to still exists.
  struct Wipe {
    Bytes& b;
    ~Wipe() { secure_zero(b.data(), b.size()); }
  } wipe{plain};
  if (plain_len != 32) return err("повреждённый keystore: неверная длина ключа");
  auto kp = KeyPair::from_secret(plain.data());
  if (!kp) return errf("ключ: {}", kp.error());
  // Authentication only proves that the file was sealed with this `pubkey` text. This also proves
  // that the text belongs to the secret, so callers may rely on the public fields matching the
  // key.
  if (pubkey_hex(*kp) != file.pubkey) return err("keystore повреждён: ключ не соответствует pubkey");
  return std::move(*kp);
}

Result<KeyPair> keystore_open(const std::filesystem::path& data_dir, std::string_view password) {
  TW_TRY(KeystoreFile f, keystore_load(data_dir));
  return keystore_unlock(f, password);
}

Result<FileLock> lock_keystore(const std::filesystem::path& data_dir, std::chrono::milliseconds wait) {
  // An empty optional means that the lock was not obtained within `wait`, while other failures are
  // passed on by TW_TRY. The message shows whole seconds, rounded down: 1500 ms reads as 1.
  TW_TRY(std::optional<FileLock> lock, lock_file(data_dir / kKeystoreLockFileName, LockMode::exclusive, wait));
  if (!lock)
    return errf(
        "keystore занят другой программой (tarnwick-node или twctl записывает ключ в этом каталоге данных) "
        "дольше {} с: повторите, когда она закончит",
        std::chrono::duration_cast<std::chrono::seconds>(wait).count());
  return std::move(*lock);
}

Result<KeystoreCreated> keystore_create(const std::filesystem::path& data_dir, const Secret32& secret,
                                        std::string_view password, std::string_view label,
                                        std::optional<KdfParams> kdf_in) {
  // Also creates the directory that must exist before the lock file and the keystore can be
  // written into it.
  TW_CHECK(prepare_new_keystore(data_dir, password));
  auto kp = KeyPair::from_secret(secret.data());
  if (!kp) return errf("секретный ключ: {}", kp.error());
  KeystoreCreated out;
  KeystoreFile& f = out.file;
  f.label = std::string(label);
  f.pubkey = pubkey_hex(*kp);
  f.compressed = compressed_pubkey_hex(*kp);
  TW_TRY(f.npub, npub_encode(f.pubkey));
  TW_TRY(f.did, did_key_from_pubkey(f.compressed));
  out.nsec = nsec_encode(secret);
  f.kdf = kdf_in ? *kdf_in : kdf_params_default();
  // Parameters that already carry a salt keep it; otherwise 16 random bytes are drawn, the length
  // libsodium's Argon2id takes. The salt is stored in the file because unlocking needs the same
  // one.
  if (f.kdf.salt.empty()) {
    uint8_t salt[16];
    random_bytes(salt, sizeof salt);
    f.kdf.salt = base64_encode(salt);
  }
  TW_TRY(Secret32 key, derive_key_argon2id(f.kdf, password));
  uint8_t nonce[kNonceLen];
  random_bytes(nonce, sizeof nonce);
  std::string ad = associated_data(f.pubkey);
  // The tag is appended to the encrypted secret, so 32 + 16 bytes are enough for the result.
  uint8_t ct[32 + crypto_aead_xchacha20poly1305_ietf_ABYTES];
  unsigned long long ct_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(ct, &ct_len, secret.data(), 32,
                                                 reinterpret_cast<const unsigned char*>(ad.data()), ad.size(),
                                                 nullptr, nonce, key.data()) != 0)
    return err("шифрование ключа: XChaCha20-Poly1305 failed");
  f.created_at = rfc3339_now();
  f.nonce = base64_encode(nonce);
  f.ciphertext = base64_encode({ct, static_cast<std::size_t>(ct_len)});

  out.path = keystore_path(data_dir);
  // From the look for an existing file to the write: another program's new key is backed up,
  // never written over unseen.
  TW_TRY(FileLock lock, lock_keystore(data_dir));
  std::error_code ec;
  if (std::filesystem::exists(out.path, ec)) {
    // The backup name carries the UTC time to the second, so two replacements within one second
    // would want the same name; the second is refused instead of replacing the first backup.
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    auto backup = data_dir / fmt::format("{}.bak-{}", kKeystoreFileName, stamp);
    // Read as every data file is (no FIFO waited on, nothing over the cap copied); an existing
    // backup of the same second is never overwritten: the lock keeps other writers out meanwhile.
    auto old = read_data_file(out.path, kKeystoreMaxBytes);
    if (!old) return errf("резервная копия keystore: {}", old.error());
    // A path that cannot be examined is refused as well, because a backup might already be there.
    if (std::filesystem::exists(backup, ec) || ec)
      return errf("резервная копия keystore: {}: {}", backup.string(), ec ? error_code_text(ec) : errno_text(EEXIST));
    // The old keystore stays in place until the copy has been written. A failure up to here
    // returns with the previous key file untouched.
    auto copied = write_file_atomic(backup, *old, 0600);
    secure_zero(old->data(), old->size());
    if (!copied) return errf("резервная копия keystore: {}", copied.error());
  }
  auto w = write_file_atomic(out.path, dump_pretty(keystore_to_json(f)), 0600);
  if (!w) return errf("запись {}", w.error());
  return out;
}

// Mirrors the public identity fields into the database; the secret and its ciphertext are not
// among them. The profile has a single row with id 1, and on a later import only its `did` and
// `updated_at` change. The first failing write ends the function.
Status identity_meta_save(Db& db, const KeystoreFile& f) {
  TW_CHECK(meta_set(db, "nostr_pubkey", f.pubkey));
  TW_CHECK(meta_set(db, "nostr_npub", f.npub));
  TW_CHECK(meta_set(db, "nostr_did", f.did));
  TW_CHECK(meta_set(db, "identity_created_at", f.created_at));
  TW_CHECK(meta_set(db, "keystore_label", f.label));
  return db_exec(db,
                 "INSERT INTO profile(id, did, updated_at) VALUES (1, ?1, ?2)\n"
                 "         ON CONFLICT(id) DO UPDATE SET did = ?1, updated_at = ?2",
                 f.did, rfc3339_now());
}

// Uses only fields stored in plain text, so the identity can be shown without the password.
IdentityStatus identity_summary(const KeystoreFile& f, const std::filesystem::path& path) {
  IdentityStatus s;
  s.exists = true;
  s.pubkey = f.pubkey;
  s.npub = f.npub;
  s.did = f.did;
  s.label = f.label;
  s.created_at = f.created_at;
  s.keystore_path = path.string();
  return s;
}

Result<IdentityStatus> identity_status(const std::filesystem::path& data_dir) {
  auto path = keystore_path(data_dir);
  if (!keystore_exists(data_dir)) {
    // Having no keystore is a normal answer and not an error: the status keeps its defaults and
    // carries only the path where the file would be.
    IdentityStatus s;
    s.keystore_path = path.string();
    return s;
  }
  TW_TRY(KeystoreFile f, keystore_load(data_dir));
  return identity_summary(f, path);
}

Result<IdentityStatus> keystore_import(Db& db, const std::filesystem::path& data_dir, std::string_view secret_text,
                                       std::string_view password, std::string_view label) {
  // Parsed first, so malformed key text fails before the directory is created or a lock is taken.
  TW_TRY(Secret32 secret, parse_secret_key(secret_text));
  // The keystore and the meta rows that mirror it are of one import.
  TW_CHECK(prepare_new_keystore(data_dir, password));
  TW_TRY(FileLock lock, lock_keystore(data_dir));
  TW_TRY(KeystoreCreated created, keystore_create(data_dir, secret, password, label));
  TW_CHECK(identity_meta_save(db, created.file));
  return identity_summary(created.file, created.path);
}

Result<std::string> keystore_export_nsec(const std::filesystem::path& data_dir, std::string_view password) {
  // Goes through the full unlock, so exporting needs the password and repeats the check against
  // the stored public key.
  TW_TRY(KeyPair kp, keystore_open(data_dir, password));
  return nsec_encode(kp.secret());
}

}  // namespace tw
