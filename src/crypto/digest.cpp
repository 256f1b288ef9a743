/*
 * Computes an HMAC in one OpenSSL call that writes the 32-byte result straight into the digest it
 * returns.
 */
#include "crypto/digest.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tw {

Digest32 hmac_sha256(std::string_view key, std::string_view message) {
  Digest32 md{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), md.data(), &len);
  return md;
}

}  // namespace tw
