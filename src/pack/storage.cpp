/*
 * Seals, opens, signs and stores the two files of the pack. Each section is encrypted under its
 * own random key into an envelope of the pack file; the section keys are sealed together in the
 * key file under a key derived from the owner's identity secret. The pack id is bound into both
 * encryptions, so the files open only as a pair with the same id. load_pack_keys also settles a
 * rotation that stopped halfway, by trying old and new keys on the envelopes. The writers here
 * take no lock themselves: save_pack and rotate_pack_keys hold the exclusive one and write the key
 * file before the pack file.
 */
#include "pack/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <ctime>
#include <system_error>

#include "crypto/aead.hpp"
#include "pack/lock.hpp"
#include "util/encoding.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace tw {
namespace {

// Mixed into the key derivation and so part of the file format: with another label, existing key
// files no longer open.
constexpr std::string_view kKeysLabel = "tarnwick-pack-keys-v1";

// The associated data ties a ciphertext to its place: pack "ab12" and section "files" give
// "pack:v1:ab12:files". An envelope copied under another section id or into another pack fails its
// tag. Sealing and opening must build the same text.
std::string section_ad(std::string_view pack_id, std::string_view section_id) {
  return fmt::format("pack:v1:{}:{}", pack_id, section_id);
}

// Wipes a byte buffer when it goes out of scope.
template <class B>
struct Wipe {
  // Held by reference, so the buffer has to be declared before its Wipe; the destructor then runs
  // while the buffer still exists, on early returns as well.
  B& b;
  ~Wipe() { secure_zero(b.data(), b.size()); }
};

Result<Bytes> decode_nonce(std::string_view text) {
  TW_TRY(Bytes nonce, base64_decode(text));
  // aead_open gets the nonce as a bare pointer without a length, so a short one has to be refused
  // here.
  if (nonce.size() != kAeadNonceBytes) return errf("nonce должен быть {} байта, получено {}", kAeadNonceBytes, nonce.size());
  return nonce;
}

// Whether the envelope's tag verifies under `key`.
bool envelope_opens(const Secret32& key, std::string_view pack_id, const Envelope& env) {
  auto nonce = base64_decode(env.nonce);
  auto sealed = base64_decode(env.ciphertext);
  if (!nonce || !sealed || nonce->size() != kAeadNonceBytes) return false;
  auto plain = aead_open(key.data(), nonce->data(), as_bytes(section_ad(pack_id, env.id)), *sealed);
  if (!plain) return false;
  secure_zero(plain->data(), plain->size());
  return true;
}

}  // namespace

// The key is SHA-256 over the 32 identity bytes followed by the 21 label bytes, 53 in all. It is
// the same on each call, so nothing about it needs storing, and another identity cannot open the
// key file. The buffer and the digest are wiped because each holds key material.
Secret32 derive_pack_keys_key(const Secret32& identity) {
  uint8_t buf[32 + kKeysLabel.size()];
  std::copy(identity.data(), identity.data() + 32, buf);
  std::copy(kKeysLabel.begin(), kKeysLabel.end(), buf + 32);
  Digest32 d = sha256({buf, sizeof buf});
  Secret32 key(d.data());
  secure_zero(buf, sizeof buf);
  secure_zero(d.data(), d.size());
  return key;
}

// Hashes the key together with the pack and section ids and keeps the first 32 hex characters,
// which are 16 bytes. It lets decrypt_section tell a wrong key from damaged data, and
// rotation_mark name a new key without storing it. Changing the text or the length makes stored
// checks stop matching.
std::string section_key_check(const Secret32& key, std::string_view pack_id, std::string_view section_id) {
  Sha256Stream h;
  h.update(key.view());
  h.update(as_bytes(fmt::format("pack-key-check:v1:{}:{}", pack_id, section_id)));
  return h.hex_final().substr(0, 32);
}

Result<Envelope> encrypt_section(const Secret32& key, std::string_view pack_id, std::string_view section_id,
                                 std::string_view plaintext) {
  uint8_t nonce[kAeadNonceBytes];
  // A new nonce for each sealing: the section key is reused when save_pack replaces a text, and a
  // nonce must not repeat under one key.
  random_bytes(nonce, sizeof nonce);
  std::string ad = section_ad(pack_id, section_id);
  // The tag is stored with the ciphertext, so a text of 100 bytes takes 116 sealed bytes.
  Bytes sealed(plaintext.size() + kAeadTagBytes);
  if (!aead_seal_to(sealed.data(), key.data(), nonce, as_bytes(ad), as_bytes(plaintext)))
    return errf("шифрование секции {}: {}", section_id, "XChaCha20-Poly1305 failed");
  Envelope e;
  e.id = std::string(section_id);
  e.nonce = base64_encode({nonce, sizeof nonce});
  e.ciphertext = base64_encode(sealed);
  // Size and hash are those of the plaintext, not of the sealed bytes: the same 100-byte text
  // gives size 100. They reach the manifest unchanged, and decrypt_section compares the hash after
  // opening.
  e.size = plaintext.size();
  e.hash = sha256_hex(plaintext);
  e.key_check = section_key_check(key, pack_id, section_id);
  return e;
}

Result<std::string> decrypt_section(const Secret32& key, std::string_view pack_id, const Envelope& env,
                                    SectionFault* fault) {
  SectionFault ignored;
  SectionFault& why = fault ? *fault : ignored;
  // Starts as damaged so that the early returns below report it without setting it themselves. It
  // becomes other_key only when the tag fails and the stored check does not match this key, and
  // none only at the very end.
  why = SectionFault::damaged;
  TW_TRY(Bytes nonce, base64_decode(env.nonce));
  TW_TRY(Bytes sealed, base64_decode(env.ciphertext));
  if (nonce.size() != kAeadNonceBytes)
    return errf("секция {}: nonce должен быть {} байта, получено {}", env.id, kAeadNonceBytes, nonce.size());
  std::string ad = section_ad(pack_id, env.id);
  auto plain = aead_open(key.data(), nonce.data(), as_bytes(ad), sealed);
  if (!plain) {
    // Without a check (an older writer) a tag that fails is taken as another key.
    if (env.key_check.empty() || env.key_check != section_key_check(key, pack_id, env.id))
      why = SectionFault::other_key;
    return errf("не удалось расшифровать секцию {} (ключ не подходит)", env.id);
  }
  std::string text(plain->begin(), plain->end());
  secure_zero(plain->data(), plain->size());
  if (!is_valid_utf8(text)) return errf("секция {}: invalid utf-8 sequence", env.id);
  // Reached only after the tag has verified, so a mismatch here means that the hash member does
  // not belong to this text.
  if (sha256_hex(text) != env.hash) return errf("секция {} повреждена (хеш не совпал)", env.id);
  why = SectionFault::none;
  return text;
}

// The keys are sealed as one JSON text with the pack id as associated data. The id also stands
// readable in the file, because the reader needs it before it can open the rest; a changed id
// makes the tag fail.
Status write_pack_keys(const std::filesystem::path& data_dir, const Secret32& identity, std::string_view pack_id,
                       const SectionKeys& keys, const SectionKeys& previous) {
  auto encode = [](const SectionKeys& m) {
    Json map = Json::object();
    for (const auto& [id, k] : m) map[id] = base64_encode(k.view());
    return map;
  };
  Json inner_v = Json::object();
  inner_v["keys"] = encode(keys);
  // Left out when empty: its presence is how load_pack_keys sees that a rotation has not finished.
  if (!previous.empty()) inner_v["previous"] = encode(previous);
  std::string inner = dump_compact(inner_v);
  // Placed before the sealing so that a failure there wipes the text too.
  Wipe<std::string> wipe_inner{inner};
  // The encoded keys also sit in the JSON value's strings.
  for (auto& [member, map] : inner_v.items())
    for (auto& [id, v] : map.items()) {
      auto& s = v.get_ref<std::string&>();
      secure_zero(s.data(), s.size());
    }
  Secret32 key = derive_pack_keys_key(identity);
  uint8_t nonce[kAeadNonceBytes];
  random_bytes(nonce, sizeof nonce);
  std::string ad = fmt::format("pack-keys:v1:{}", pack_id);
  Bytes sealed(inner.size() + kAeadTagBytes);
  if (!aead_seal_to(sealed.data(), key.data(), nonce, as_bytes(ad), as_bytes(inner)))
    return err("шифрование ключей пакета: XChaCha20-Poly1305 failed");
  OJson f = OJson::object();
  f["v"] = "1";
  f["packId"] = std::string(pack_id);
  f["nonce"] = base64_encode({nonce, sizeof nonce});
  f["ciphertext"] = base64_encode(sealed);
  return write_file_atomic(data_dir / kPackKeysFileName, dump_pretty(f), 0600);
}

// Needs no access to the data directory and settles nothing: a "previous" map is handed back as it
// stands, and load_pack_keys decides between the keys.
Result<PackKeys> open_pack_keys_text(std::string_view text, const Secret32& identity) {
  TW_TRY(Json v, parse_json(text, ParseLimits{.max_bytes = kPackKeysMaxBytes}));
  TW_TRY(const Json* o, as_object(v, "struct KeysFile"));
  Fields f{*o};
  TW_TRY(std::string ver, f.str("v"));
  TW_TRY(std::string pack_id, f.str("packId"));
  TW_TRY(std::string nonce_text, f.str("nonce"));
  TW_TRY(std::string ct_text, f.str("ciphertext"));
  (void)ver;
  Secret32 key = derive_pack_keys_key(identity);
  TW_TRY(Bytes nonce, decode_nonce(nonce_text));
  TW_TRY(Bytes sealed, base64_decode(ct_text));
  std::string ad = fmt::format("pack-keys:v1:{}", pack_id);
  auto plain = aead_open(key.data(), nonce.data(), as_bytes(ad), sealed);
  if (!plain) return err("не удалось расшифровать ключи пакета (не тот keystore?)");
  Wipe<Bytes> wipe_plain{*plain};
  ParseLimits lenient;
  lenient.refuse_duplicates = false;  // a repeated section id keeps its last value
  auto inner = parse_json({reinterpret_cast<const char*>(plain->data()), plain->size()}, lenient);
  if (!inner) return Error{inner.error()};
  // Wipes the encoded keys in the parsed value on each way out of the function. The value may also
  // be malformed, so the types are checked before a string is touched.
  struct WipeJson {
    Json& j;
    ~WipeJson() {
      if (!j.is_object()) return;
      for (const char* member : {"keys", "previous"}) {
        auto it = j.find(member);
        if (it == j.end() || !it->is_object()) continue;
        for (auto& [id, v] : it->items())
          if (v.is_string()) {
            auto& s = v.get_ref<std::string&>();
            secure_zero(s.data(), s.size());
          }
      }
    }
  } wipe_json{*inner};
  TW_TRY(const Json* io, as_object(*inner, "struct KeysInner"));
  auto read_map = [](Json& map_v, SectionKeys& out) -> Status {
    if (!map_v.is_object()) return errf("invalid type: {}, expected a map", describe_json_kind(map_v));
    for (auto& [id, kv] : map_v.items()) {
      if (!kv.is_string()) return errf("invalid type: {}, expected a string", describe_json_kind(kv));
      auto& s = kv.get_ref<std::string&>();
      auto raw = base64_decode(s);
      secure_zero(s.data(), s.size());
      if (!raw) return Error{raw.error()};
      Wipe<Bytes> wipe_raw{*raw};
      // Secret32 is built from a bare pointer, so the length must be known to be 32 before the
      // copy.
      if (raw->size() != 32) return err("повреждённый ключ секции");
      out.insert_or_assign(id, Secret32(raw->data()));
    }
    return ok_status();
  };
  // This is a copy of the map. read_map wipes the copy's strings as it decodes them, and wipe_json
  // wipes those left in the original.
  TW_TRY(Json keys_v, Fields{*io}.any("keys"));
  PackKeys out;
  out.pack_id = std::move(pack_id);
  TW_CHECK(read_map(keys_v, out.keys));
  if (Fields{*io}.has("previous")) {
    Json prev_v = io->at("previous");
    TW_CHECK(read_map(prev_v, out.previous));
  }
  return out;
}

// save_pack and rotate_pack_keys also call this while they hold the exclusive lock. The keys come
// back settled when the pack file can be read and has the same id; otherwise "previous" may still
// be filled.
Result<PackKeys> load_pack_keys(const std::filesystem::path& data_dir, const Secret32& identity) {
  // Shared: the key file and the pack file read here are those of one state.
  TW_TRY(FileLock lock, lock_pack(data_dir, LockMode::shared));
  const auto path = data_dir / kPackKeysFileName;
  auto text = read_data_file(path, kPackKeysMaxBytes);
  if (!text) {
    // A file that is there but cannot be read is named with the reason: making the pack anew
    // would not help.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return err("ключи пакета не найдены — создайте пакет заново");
    return errf("файл ключей пакета есть, но не читается: {}", text.error());
  }
  TW_TRY(PackKeys keys, open_pack_keys_text(*text, identity));
  if (keys.previous.empty()) return keys;
  // A rotation did not finish: each rotated section takes the key its envelope opens under.
  // Settled in memory only; the next save or rotation writes the file under the exclusive lock.
  auto pack = read_pack_file(data_dir);
  if (!pack || pack->id != keys.pack_id) return keys;  // the callers report the mismatch
  // Say "files" went from K1 to K2: keys holds K2 and previous holds K1. If the pack file was not
  // yet replaced, its envelope opens under K1 alone and K1 is put back. If it was replaced, K2
  // opens it and stays. K2 also stays when neither key opens the envelope.
  for (const auto& [id, old_key] : keys.previous) {
    auto cur = keys.keys.find(id);
    bool new_opens = false, old_opens = false;
    for (const auto& env : pack->envelopes) {
      if (env.id != id) continue;
      if (cur != keys.keys.end() && envelope_opens(cur->second, pack->id, env)) new_opens = true;
      if (envelope_opens(old_key, pack->id, env)) old_opens = true;
    }
    if (old_opens && !new_opens) keys.keys.insert_or_assign(id, old_key);
  }
  // Callers now see one key for each section, and a save that starts from these keys writes the
  // file without "previous".
  keys.previous.clear();
  return keys;
}

namespace {

// Put before the signed text so that a signature made for a pack file does not fit another kind of
// message.
constexpr std::string_view kPackSigLabel = "tarnwick-pack-sig:v1:";

// The order of the assignments is part of what is signed for a pack built in memory, so moving a
// member changes the digest. "sig" comes last and is left out when signing, since it cannot cover
// itself.
OJson pack_record(const PackFile& p, bool with_sig) {
  OJson o = OJson::object();
  o["v"] = p.v;
  o["id"] = p.id;
  o["owner"] = p.owner;
  o["createdAt"] = p.created_at;
  o["updatedAt"] = p.updated_at;
  OJson envs = OJson::array();
  for (const auto& e : p.envelopes) {
    OJson x = OJson::object();
    x["id"] = e.id;
    x["nonce"] = e.nonce;
    x["ciphertext"] = e.ciphertext;
    x["size"] = e.size;
    x["hash"] = e.hash;
    // An empty check is left out, matching how the reader treats an absent one, so the record
    // reads back to equal fields.
    if (!e.key_check.empty()) x["keyCheck"] = e.key_check;
    envs.push_back(std::move(x));
  }
  o["envelopes"] = std::move(envs);
  if (p.files_stats) {
    OJson s = OJson::object();
    s["count"] = p.files_stats->count;
    s["bytes"] = p.files_stats->bytes;
    s["hasPhoto"] = p.files_stats->has_photo;
    o["filesStats"] = std::move(s);
  }
  if (with_sig && p.sig) o["sig"] = *p.sig;
  return o;
}

}  // namespace

// Built from the fields and not from read_as, so unknown members of a file read earlier are not
// carried into the new one.
OJson pack_file_to_json(const PackFile& p) { return pack_record(p, true); }

namespace {

// Integers up to 2^53 - 1 read the same in every JSON reader, JavaScript's included.
constexpr uint64_t kPackSigMaxNumber = (uint64_t{1} << 53) - 1;

// Whether every number in `v` is one the file's writers write: a non-negative integer as the
// reader gives one written in digits only ("-0", fractions and exponents are not).
bool pack_sig_numbers(const OJson& v) {
  switch (v.type()) {
    case OJson::value_t::object:
    case OJson::value_t::array:
      return std::all_of(v.begin(), v.end(), [](const OJson& e) { return pack_sig_numbers(e); });
    // The largest number accepted is 9007199254740991; one more is refused, because a reader that
    // keeps numbers as doubles could round it and arrive at another digest.
    case OJson::value_t::number_unsigned: return v.get<uint64_t>() <= kPackSigMaxNumber;
    case OJson::value_t::number_integer:
    case OJson::value_t::number_float:
    case OJson::value_t::binary: return false;
    default: return true;
  }
}

// read_as is left out on purpose. A field added to PackFile has to be compared here as well, or a
// change to it would go unnoticed and the signature would still be checked against the old text.
bool same_pack_fields(const PackFile& a, const PackFile& b) {
  return a.v == b.v && a.id == b.id && a.owner == b.owner && a.created_at == b.created_at &&
         a.updated_at == b.updated_at && a.envelopes == b.envelopes && a.files_stats == b.files_stats &&
         a.sig == b.sig;
}

// Whether the fields are still those the file as read gave.
bool pack_fields_as_read(const PackFile& pack) {
  if (!pack.read_as) return false;
  auto as_read = pack_file_from_value(to_generic(*pack.read_as));
  return as_read && same_pack_fields(*as_read, pack);
}

}  // namespace

// Removes only "sig", so members unknown to this reader are covered by the signature too. The text
// is written out again in compact form, so the file's own spacing and line breaks do not matter.
// Gives none for a value that is not an object or for a number outside the accepted range.
std::optional<std::string> pack_signed_text(const OJson& file) {
  if (!file.is_object()) return std::nullopt;
  OJson rest = file;
  rest.erase("sig");
  if (!pack_sig_numbers(rest)) return std::nullopt;
  // Compact, members in their order, strings escaped only where JSON must (`dump_compact`).
  return std::string(kPackSigLabel) + dump_compact(rest);
}

std::optional<Digest32> pack_file_digest(const OJson& file) {
  auto text = pack_signed_text(file);
  if (!text) return std::nullopt;
  return sha256(as_bytes(*text));
}

Status sign_pack_file(PackFile& pack, const Secret32& identity) {
  TW_TRY(KeyPair keys, KeyPair::from_secret(identity.data()));
  // The new signature covers the record made from the fields, so the file read earlier no longer
  // applies.
  pack.read_as.reset();
  const auto digest = pack_file_digest(pack_record(pack, false));
  if (!digest) return err("подпись файла пакета: число в файле больше 2^53 - 1");
  const auto sig = schnorr_sign(keys, digest->data());
  pack.sig = hex_encode({sig.data(), sig.size()});
  return ok_status();
}

// The caller names the signer as the hex of a 32-byte x-only public key; the pack's own owner
// member is not consulted. A signature or signer that does not decode gives invalid, the same as
// one that does not verify.
PackSignature pack_file_signature(const PackFile& pack, std::string_view signer) {
  if (!pack.sig) return PackSignature::absent;
  uint8_t sig[64], key[32];
  if (!hex_decode_to(*pack.sig, sig, sizeof sig) || !hex_decode_to(signer, key, sizeof key) ||
      !xonly_pubkey_valid(key))
    return PackSignature::invalid;
  // An unchanged file is checked in the form it was read, with its own member order and unknown
  // members. A pack built or changed in memory is checked in the form sign_pack_file signs.
  const auto digest =
      pack_fields_as_read(pack) ? pack_file_digest(*pack.read_as) : pack_file_digest(pack_record(pack, false));
  return digest && schnorr_verify(sig, digest->data(), key) ? PackSignature::valid : PackSignature::invalid;
}

Status write_pack_file(const std::filesystem::path& data_dir, const PackFile& pack, const Secret32& identity) {
  auto path = data_dir / kPackFileName;
  unsigned mode = 0600;  // a new file is owner-only; an existing one keeps its mode
  struct stat st {};
  // A pack file set to 0644, for example, stays 0644 after the replacement.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 0777;
  // The signing is done on a copy, so the caller's pack does not get the signature.
  PackFile signed_pack = pack;
  TW_CHECK(sign_pack_file(signed_pack, identity));
  return write_file_atomic(path, dump_pretty(pack_file_to_json(signed_pack)), mode);
}

Status store_pack_manifest(Db& db, const PackManifest& m) {
  return db_exec(db,
                 "INSERT INTO meta(key, value) VALUES ('pack_manifest', ?1)\n"
                 "         ON CONFLICT(key) DO UPDATE SET value = ?1",
                 dump_compact(pack_manifest_to_record(m)));
}

// Works from the file on disk and not from a pack in memory, so meta mirrors what was really
// written. It takes no lock; rotate_pack_keys calls it while still holding its own.
Result<PackManifest> refresh_pack_manifest(Db& db, const std::filesystem::path& data_dir) {
  TW_TRY(PackFile pack, read_pack_file(data_dir));
  PackManifest m = build_pack_manifest(pack);
  TW_CHECK(store_pack_manifest(db, m));
  return m;
}

// A file that is not there counts as success, since save_pack asks for a copy of the pack file
// even when only the key file exists.
Status backup_file(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return ok_status();
  TW_TRY(std::string data, read_data_file(file, kPackFileMaxBytes));
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string base = fmt::format("{}.bak-{}", file.filename().string(), stamp);
  // The stamp is UTC with a resolution of one second, so two copies within a second want the same
  // name. The first free one of base, base-1 up to base-999 is taken; when all are in use the
  // backup fails, and save_pack stops before it replaces anything.
  for (int n = 0; n < 1000; ++n) {
    auto target = file.parent_path() / (n == 0 ? base : fmt::format("{}-{}", base, n));
    // Created with the original's permission bits and never over an existing file.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return errf("резервная копия {}: {}", file.string(), errno_text(errno));
    }
    std::size_t off = 0;
    int e = 0;
    // write may take fewer bytes than asked or be interrupted by a signal, so it goes on from the
    // offset reached. The error is kept in e because close and unlink may overwrite errno.
    while (off < data.size()) {
      ssize_t w = ::write(fd, data.data() + off, data.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        e = errno;
        break;
      }
      off += static_cast<std::size_t>(w);
    }
    // The copy has to be on disk before save_pack goes on to replace the originals.
    if (e == 0 && ::fsync(fd) != 0) e = errno;
    ::close(fd);
    // Wiped whether or not the copy succeeded. Both paths below return, so the loop never comes
    // round to write the wiped bytes.
    secure_zero(data.data(), data.size());
    if (e != 0) {
      ::unlink(target.c_str());
      return errf("резервная копия {}: {}", file.string(), errno_text(e));
    }
    return ok_status();
  }
  return errf("резервная копия {}: {}", file.string(), errno_text(EEXIST));
}

}  // namespace tw
