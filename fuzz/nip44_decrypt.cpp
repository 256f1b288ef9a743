// NIP-44 decryption of arbitrary payloads; the first 32 bytes choose the conversation key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "nip59/nip44.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tw::Secret32 ck;
  if (size >= 32) {
    ck = tw::Secret32(data);
    data += 32;
    size -= 32;
  }
  (void)tw::nip44_decrypt(ck, std::string_view(reinterpret_cast<const char*>(data), size));
  // A well-formed payload with random content reaches the length and UTF-8 checks.
  static const tw::Secret32 fixed = tw::Secret32(reinterpret_cast<const uint8_t*>("0123456789abcdef0123456789abcdef"));
  if (size > 0 && size < 70000) {
    auto p = tw::nip44_encrypt(fixed, std::string_view(reinterpret_cast<const char*>(data), size));
    if (p) (void)tw::nip44_decrypt(fixed, *p);
  }
  return 0;
}
