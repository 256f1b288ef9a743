/*
 * Wraps libsodium's XChaCha20-Poly1305 and OpenSSL's SHA-256. The "_to" forms write into the
 * caller's buffer and answer a bool; the others size the buffer themselves and build on them. Keys
 * and nonces come as bare pointers, so the caller must guarantee 32 and 24 readable bytes.
 */
#include "crypto/aead.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <stdexcept>

namespace tw {
namespace {
// Picks the fastest ChaCha20 and Poly1305 code once.
void init_once() {
  // A static local is initialised once even when several threads arrive together.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}
}  // namespace

// A nonce must not be used twice with the same key.
bool aead_seal_to(uint8_t* out, const uint8_t* key32, const uint8_t* nonce24, ByteView ad, ByteView plain) {
  init_once();
  unsigned long long n = 0;
  return crypto_aead_xchacha20poly1305_ietf_encrypt(out, &n, plain.data(), plain.size(), ad.data(), ad.size(),
                                                    nullptr, nonce24, key32) == 0;
}

Bytes aead_seal(const uint8_t* key32, const uint8_t* nonce24, ByteView ad, ByteView plain) {
  Bytes out(plain.size() + kAeadTagBytes);
  // A sealed result has at least the 16 tag bytes, even for empty input, so an empty one means
  // failure.
  if (!aead_seal_to(out.data(), key32, nonce24, ad, plain)) out.clear();
  return out;
}

bool aead_open_to(uint8_t* out, const uint8_t* key32, const uint8_t* nonce24, ByteView ad, ByteView sealed) {
  if (sealed.size() < kAeadTagBytes) return false;
  init_once();
  unsigned long long n = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &n, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                    ad.size(), nonce24, key32) == 0;
}

std::optional<Bytes> aead_open(const uint8_t* key32, const uint8_t* nonce24, ByteView ad, ByteView sealed) {
  // The subtraction is unsigned: without the check above, 10 sealed bytes would wrap to a huge
  // size.
  if (sealed.size() < kAeadTagBytes) return std::nullopt;
  Bytes out(sealed.size() - kAeadTagBytes);
  if (!aead_open_to(out.data(), key32, nonce24, ad, sealed)) {
    // Nothing from a failed opening is left in the buffer when it is freed.
    sodium_memzero(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

Digest32 sha256(ByteView data) {
  Digest32 d;
  SHA256(data.data(), data.size(), d.data());
  return d;
}

std::string sha256_hex(ByteView data) {
  Digest32 d = sha256(data);
  return hex_encode(d);
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256: контекст не создан");
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::update(ByteView data) {
  if (!data.empty()) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::string Sha256Stream::hex_final() {
  Digest32 d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &len);
  return hex_encode(d);
}

bool is_lower_hex64(std::string_view s) { return s.size() == 64 && is_lower_hex(s); }

}  // namespace tw
