// The stored blob store configuration, its opened secrets, the store descriptor and the
// presigned-link sidecar.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "files/blob_config.hpp"
#include "files/upload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto c = tw::blob_config_from_text(text)) (void)tw::blob_config_to_text(*c);
  (void)tw::secrets_from_text(text);
  if (auto v = tw::parse_json(text)) (void)tw::store_descriptor_from_value(*v);
  (void)tw::presigned_sidecar_from_text(text);
  return 0;
}
