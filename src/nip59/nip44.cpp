/*
 * Encrypts and decrypts short texts between two secp256k1 keys. ecdh_shared_x gives both sides the
 * same secret, nip44_conversation_key turns it into a key that is fixed for the pair, and
 * message_keys expands that with a per-message nonce into a cipher key, cipher nonce and MAC key.
 * Encryption pads, encrypts and then authenticates; decryption checks the MAC before it touches
 * the ciphertext, then the length and the UTF-8. Intermediate keys are wiped by the destructors of
 * HmacKey and MessageKeys.
 */
#define OPENSSL_SUPPRESS_DEPRECATED  // SHA256_CTX for the per-message HMAC
// In a unity batch another source may include the OpenSSL headers before the line above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include "nip59/nip44.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/kdf.h>
#include <secp256k1_ecdh.h>
#include <sodium.h>

#include <cstring>
#include <vector>

#include "util/encoding.hpp"

namespace tw {
namespace {

// The secp256k1 group order, big-endian, so memcmp orders it against a secret as numbers; valid
// secrets lie below it.
constexpr uint8_t kOrder[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                0xff, 0xff, 0xff, 0xff, 0xfe, 0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48,
                                0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};

// Replaces libsecp256k1's default ECDH hash, which would return a SHA-256 of the point instead of
// its bare x coordinate. Returning 1 reports success.
int copy_x(unsigned char* out, const unsigned char* x32, const unsigned char*, void*) {
  std::memcpy(out, x32, 32);
  return 1;
}

// Fetched once and kept for the life of the process, since a fetch is costly; the static is
// initialised thread-safely.
EVP_KDF* hkdf_algo() {
  static EVP_KDF* k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return k;
}

// HKDF with SHA-256 in the given mode; false on a library failure.
bool hkdf(int mode, const uint8_t* key, std::size_t key_len, const uint8_t* salt, std::size_t salt_len,
          const uint8_t* info, std::size_t info_len, uint8_t* out, std::size_t out_len) {
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(hkdf_algo());
  if (!ctx) return false;
  // Room for digest, mode, key, salt and info would leave none for the end marker, so a call may
  // pass salt or info but not both.
  OSSL_PARAM params[5];
  int i = 0;
  char digest[] = "SHA256";
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[i++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key), key_len);
  if (salt) params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt), salt_len);
  if (info) params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info), info_len);
  params[i] = OSSL_PARAM_construct_end();
  bool ok = EVP_KDF_derive(ctx, out, out_len, params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

// HMAC-SHA256 with a 32-byte key, on the plain SHA-256 primitive: the padded key blocks are
// hashed once per key and the states copied per message, with no allocation.
struct HmacKey {
  // SHA-256 states after the 64-byte blocks key^0x36 and key^0x5c, the key being filled up with
  // zeros. They are as sensitive as the key, hence the wipe in the destructor and the ban on
  // copying.
  SHA256_CTX inner, outer;
  explicit HmacKey(const uint8_t* key) {
    uint8_t pad[64];
    for (int i = 0; i < 64; ++i) pad[i] = static_cast<uint8_t>((i < 32 ? key[i] : 0) ^ 0x36);
    SHA256_Init(&inner);
    SHA256_Update(&inner, pad, 64);
    for (int i = 0; i < 64; ++i) pad[i] = static_cast<uint8_t>((i < 32 ? key[i] : 0) ^ 0x5c);
    SHA256_Init(&outer);
    SHA256_Update(&outer, pad, 64);
    secure_zero(pad, sizeof pad);
  }
  ~HmacKey() {
    secure_zero(&inner, sizeof inner);
    secure_zero(&outer, sizeof outer);
  }
  HmacKey(const HmacKey&) = delete;
  HmacKey& operator=(const HmacKey&) = delete;

  // HMAC over a || b.
  void mac(const uint8_t* a, std::size_t a_len, const uint8_t* b, std::size_t b_len, uint8_t* out) const {
    // Works on a copy, so the stored state stays ready for the next message.
    SHA256_CTX c = inner;
    SHA256_Update(&c, a, a_len);
    if (b_len) SHA256_Update(&c, b, b_len);
    uint8_t digest[32];
    SHA256_Final(digest, &c);
    c = outer;
    SHA256_Update(&c, digest, 32);
    SHA256_Final(out, &c);
    secure_zero(digest, sizeof digest);
    secure_zero(&c, sizeof c);
  }
};

void hmac_sha256(const uint8_t* key, const uint8_t* a, std::size_t a_len, const uint8_t* b, std::size_t b_len,
                 uint8_t* out) {
  HmacKey(key).mac(a, a_len, b, b_len, out);
}

// UTF-8 check with the usual decoder's messages.
Status utf8_check(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // 0xc0 and 0xc1 could only start overlong forms and 0xf5 upwards would exceed U+10FFFF, so
    // they get width 0 like a stray continuation byte.
    std::size_t width = (c >= 0xc2 && c <= 0xdf) ? 2 : (c >= 0xe0 && c <= 0xef) ? 3 : (c >= 0xf0 && c <= 0xf4) ? 4 : 0;
    if (width == 0) return errf("invalid utf-8 sequence of 1 bytes from index {}", i);
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) return errf("incomplete utf-8 byte sequence from index {}", i);
      unsigned char d = p[i + k];
      // The second byte has narrower bounds after four lead bytes: 0xe0 and 0xf0 would otherwise
      // allow overlong forms, 0xed surrogates, and 0xf4 values above U+10FFFF.
      unsigned char lo = 0x80, hi = 0xbf;
      if (k == 1) {
        if (c == 0xe0) lo = 0xa0;
        else if (c == 0xed) hi = 0x9f;
        else if (c == 0xf0) lo = 0x90;
        else if (c == 0xf4) hi = 0x8f;
      }
      // k is the number of bytes accepted before the bad one: e2 82 41 reports 2 bytes.
      if (d < lo || d > hi) return errf("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += width;
  }
  return {};
}

}  // namespace

namespace nip44_detail {

MessageKeys::~MessageKeys() {
  secure_zero(chacha_key.data(), chacha_key.size());
  secure_zero(chacha_nonce.data(), chacha_nonce.size());
  secure_zero(hmac_key.data(), hmac_key.size());
}

void message_keys(const Secret32& ck, const uint8_t* nonce32, MessageKeys& out) {
  // HKDF-expand(PRK = conversation key, info = nonce, L = 76): T(i) = HMAC(PRK, T(i-1) | info | i).
  uint8_t okm[96];
  // Holds T(i-1), nonce and counter. The first round has no previous T, so it hashes 33 bytes from
  // the start; later rounds hash all 65.
  uint8_t block[32 + 32 + 1];
  std::size_t prev = 0;
  const HmacKey prk(ck.data());
  for (uint8_t i = 1; i <= 3; ++i) {
    std::memcpy(block + prev, nonce32, 32);
    block[prev + 32] = i;
    prk.mac(block, prev + 33, nullptr, 0, okm + 32 * (i - 1));
    std::memcpy(block, okm + 32 * (i - 1), 32);
    prev = 32;
  }
  // Three rounds yield 96 bytes, of which 76 are used: 0-31 cipher key, 32-43 cipher nonce, 44-75
  // MAC key. Both sides must cut at the same offsets.
  std::memcpy(out.chacha_key.data(), okm, 32);
  std::memcpy(out.chacha_nonce.data(), okm + 32, 12);
  std::memcpy(out.hmac_key.data(), okm + 44, 32);
  secure_zero(okm, sizeof okm);
  secure_zero(block, sizeof block);
}

Result<std::string> encrypt_with_nonce(const Secret32& ck, std::string_view plaintext, const uint8_t* nonce32) {
  // The upper bound is what the two-byte length prefix can hold.
  if (plaintext.empty() || plaintext.size() > 65535)
    return err("NIP-44: длина открытого текста должна быть от 1 до 65535 байт");
  MessageKeys keys;
  message_keys(ck, nonce32, keys);
  std::size_t padded = nip44_padded_len(plaintext.size());
  // version | nonce | ciphertext (2 + padded) | mac
  std::vector<uint8_t> payload(1 + 32 + 2 + padded + 32, 0);
  payload[0] = 2;
  std::memcpy(&payload[1], nonce32, 32);
  uint8_t* ct = &payload[33];
  // The padded plaintext is laid out in place and encrypted there.
  ct[0] = static_cast<uint8_t>(plaintext.size() >> 8);
  ct[1] = static_cast<uint8_t>(plaintext.size() & 0xff);
  std::memcpy(ct + 2, plaintext.data(), plaintext.size());
  crypto_stream_chacha20_ietf_xor_ic(ct, ct, 2 + padded, keys.chacha_nonce.data(), 0, keys.chacha_key.data());
  // The MAC covers the nonce and the ciphertext, length prefix included, and must be taken after
  // the encryption in place.
  hmac_sha256(keys.hmac_key.data(), nonce32, 32, ct, 2 + padded, &payload[33 + 2 + padded]);
  return base64_encode(payload);
}

}  // namespace nip44_detail

// Rounds up to a chunk that grows with the length, so the payload size reveals only a range. For
// 33, next_power is 64 and chunk 32, giving 64; for 300 they are 512 and 64, giving 320. The early
// return also keeps a zero away from __builtin_clzll, which is undefined for it.
std::size_t nip44_padded_len(std::size_t len) {
  if (len <= 32) return 32;
  std::size_t next_power = std::size_t{1} << (64 - __builtin_clzll(static_cast<unsigned long long>(len - 1)));
  std::size_t chunk = next_power <= 256 ? 32 : next_power / 8;
  return chunk * ((len - 1) / chunk + 1);
}

Result<Secret32> ecdh_shared_x(const Secret32& own, std::string_view peer_hex) {
  std::string_view peer = trim_ws(peer_hex);
  if (peer.size() > 64) {  // longer than any key: refused before decoding, with the same texts
    if (auto bad = hex_check(peer); !bad) return errf("pubkey {}: {}", peer_hex, bad.error());
    return err("pubkey: malformed public key");
  }
  auto raw = hex_decode(peer);
  if (!raw) return errf("pubkey {}: {}", peer_hex, raw.error());
  if (raw->size() != 32 || !xonly_pubkey_valid(raw->data())) return err("pubkey: malformed public key");
  // An x-only key has no sign, so prefix 0x02 picks the even y. The choice does not affect the
  // result: negating a point leaves the x of its product unchanged.
  uint8_t comp[33];
  comp[0] = 0x02;
  std::memcpy(comp + 1, raw->data(), 32);
  secp256k1_pubkey point;
  if (!secp256k1_ec_pubkey_parse(secp_ctx(), &point, comp, sizeof comp)) return err("pubkey: malformed public key");
  // Tested here to give an oversized secret its own message; a zero secret is left to
  // secp256k1_ecdh, which fails on it.
  if (std::memcmp(own.data(), kOrder, 32) >= 0) return err("скаляр: the value is not a member of secp256k1 field");
  Secret32 x;
  if (!secp256k1_ecdh(secp_ctx(), x.data(), &point, own.data(), copy_x, nullptr)) return err("ECDH: bad tweak");
  return x;
}

Result<Secret32> nip44_conversation_key(const Secret32& own, std::string_view peer_hex) {
  TW_TRY(Secret32 shared, ecdh_shared_x(own, peer_hex));
  static const uint8_t salt[] = {'n', 'i', 'p', '4', '4', '-', 'v', '2'};
  Secret32 ck;
  // Extract only: the expand step needs the message nonce and is done in message_keys.
  if (!hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, shared.data(), 32, salt, sizeof salt, nullptr, 0, ck.data(), 32))
    return err("HKDF: сбой");
  return ck;
}

Result<std::string> nip44_encrypt(const Secret32& ck, std::string_view plaintext) {
  uint8_t nonce[32];
  random_bytes(nonce, sizeof nonce);
  return nip44_detail::encrypt_with_nonce(ck, plaintext, nonce);
}

Result<std::string> nip44_decrypt(const Secret32& ck, std::string_view payload) {
  auto raw = base64_decode(trim_ws(payload));
  if (!raw) return errf("NIP-44 base64: {}", raw.error());
  const Bytes& p = *raw;
  // Leaves at least 81 - 65 = 16 bytes of ciphertext, so reading the two-byte prefix and computing
  // ct_len - 2 below cannot run out of range.
  if (p.size() < 81) return err("NIP-44: payload слишком короткий");
  if (p[0] != 2) return errf("NIP-44: неподдерживаемая версия {}", static_cast<unsigned>(p[0]));
  const uint8_t* nonce = &p[1];
  const uint8_t* ct = &p[33];
  std::size_t ct_len = p.size() - 33 - 32;
  nip44_detail::MessageKeys keys;
  nip44_detail::message_keys(ck, nonce, keys);
  uint8_t mac[32];
  hmac_sha256(keys.hmac_key.data(), nonce, 32, ct, ct_len, mac);
  // Compared in constant time, so timing does not tell how many bytes matched.
  if (sodium_memcmp(mac, &p[p.size() - 32], 32) != 0) return err("NIP-44: MAC не совпал (повреждение или чужой ключ)");
  std::vector<uint8_t> buf(ct_len);
  crypto_stream_chacha20_ietf_xor_ic(buf.data(), ct, ct_len, keys.chacha_nonce.data(), 0, keys.chacha_key.data());
  std::size_t n = (std::size_t{buf[0]} << 8) | buf[1];
  // Keeps the copy below inside buf; the rest after n bytes is padding and is dropped.
  if (n < 1 || n > ct_len - 2) {
    secure_zero(buf.data(), buf.size());
    return err("NIP-44: неверная длина");
  }
  std::string out(reinterpret_cast<const char*>(&buf[2]), n);
  secure_zero(buf.data(), buf.size());
  auto u = utf8_check(out);
  if (!u) {
    secure_zero(out.data(), out.size());
    return errf("NIP-44 UTF-8: {}", u.error());
  }
  return out;
}

}  // namespace tw

#pragma GCC diagnostic pop
