/*
 * Encrypts and decrypts with libsodium's XChaCha20-Poly1305. Sealing draws the nonce itself, so
 * the caller must store it beside the ciphertext; opening needs the same key, nonce and associated
 * data, or it returns none.
 */
#include "crypto/seal.hpp"

#include <sodium.h>

#include "crypto/keys.hpp"

namespace tw {

Sealed seal_xchacha(const uint8_t* key, ByteView plain, std::string_view aad) {
  Sealed s;
  random_bytes(s.nonce.data(), s.nonce.size());
  s.ciphertext.resize(plain.size() + kSealTagBytes);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(s.ciphertext.data(), &len, plain.data(), plain.size(),
                                             reinterpret_cast<const unsigned char*>(aad.data()), aad.size(),
                                             nullptr, s.nonce.data(), key);
  s.ciphertext.resize(len);
  return s;
}

std::optional<Bytes> open_xchacha(const uint8_t* key, ByteView nonce, ByteView ciphertext, std::string_view aad) {
  // The length test keeps the subtraction below from wrapping around. Exactly 16 bytes is allowed:
  // that is a tag alone, which opens to an empty value, while 26 bytes open to 10.
  if (nonce.size() != kSealNonceBytes || ciphertext.size() < kSealTagBytes) return std::nullopt;
  Bytes plain(ciphertext.size() - kSealTagBytes);
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &len, nullptr, ciphertext.data(), ciphertext.size(),
                                                 reinterpret_cast<const unsigned char*>(aad.data()), aad.size(),
                                                 nonce.data(), key) != 0)
    return std::nullopt;
  plain.resize(len);
  return plain;
}

}  // namespace tw
