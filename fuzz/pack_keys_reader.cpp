// "pack.keys.json" on arbitrary text. With a first byte of 0 the rest is sealed as the inner key
// list of a well-formed file, so the inner reader is reached too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/aead.hpp"
#include "pack/storage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tw::Secret32 identity;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size > 0 && data[0] == 0) {
    tw::Secret32 key = tw::derive_pack_keys_key(identity);
    uint8_t nonce[24] = {1};
    std::string ad = "pack-keys:v1:0123456789abcdef";
    tw::Bytes sealed = tw::aead_seal(key.data(), nonce, tw::as_bytes(ad), tw::as_bytes(text.substr(1)));
    std::string file = R"({"v":"1","packId":"0123456789abcdef","nonce":")" + tw::base64_encode({nonce, 24}) +
                       R"(","ciphertext":")" + tw::base64_encode(sealed) + R"("})";
    (void)tw::open_pack_keys_text(file, identity);
    return 0;
  }
  (void)tw::open_pack_keys_text(text, identity);
  return 0;
}
