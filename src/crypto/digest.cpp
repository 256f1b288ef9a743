#include "crypto/digest.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "util/encoding.hpp"

namespace tw {

Digest32 sha256(std::string_view data) {
  Digest32 md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
  return md;
}

std::string sha256_hex(std::string_view data) {
  Digest32 md = sha256(data);
  return hex_encode(ByteView(md.data(), md.size()));
}

Digest32 hmac_sha256(std::string_view key, std::string_view message) {
  Digest32 md{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), md.data(), &len);
  return md;
}

}  // namespace tw
