// The keystore reader on arbitrary text; parsed files are unlocked with cheap parameters only.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "keystore/keystore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto k = tw::keystore_parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (k && k->kdf.m <= 64 && k->kdf.t <= 2 && k->kdf.p <= 2) (void)tw::keystore_unlock(*k, "password1");
  return 0;
}
