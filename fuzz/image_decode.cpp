// Image decoding on arbitrary bytes: the header reader with its size cap, then the whole
// thumbnail search under a small pixel cap. Bad input is an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "files/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  constexpr uint64_t kCap = 1u << 20;  // one megapixel keeps each run short
  auto header = tw::read_image_header(bytes, kCap);
  auto thumb = tw::make_thumbnail(bytes, kCap);
  if (thumb) {
    if (!header || thumb->width == 0 || thumb->height == 0 || thumb->width > 192 || thumb->height > 192) std::abort();
    if (uint64_t(header->width) * header->height > kCap) std::abort();
  }
  return 0;
}
