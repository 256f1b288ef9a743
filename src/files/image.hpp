// Decoding of user images (PNG, JPEG, WebP, GIF by content) and the public thumbnail search,
// on libvips. The dimensions come from the header and are checked before any pixel is decoded.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tw {

// Width × height above this is refused before decoding (a 5 MiB file can declare gigapixels).
inline constexpr uint64_t kMaxImagePixels = 40'000'000;
inline constexpr uint64_t kThumbnailMaxBytes = 24576;

struct ImageHeader {
  std::string format;  // "jpeg", "png", "webp", "gif"
  uint32_t width = 0;
  uint32_t height = 0;
};

// The format by its signature and the dimensions from the header; the error is the
// decoder's text (no prefix).
Result<ImageHeader> read_image_header(std::string_view bytes, uint64_t max_pixels = kMaxImagePixels);

struct Thumbnail {
  std::string jpeg;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Thumbnail side for a longer side of `longer`: the exact (W, H) of the resize for side s.
struct ThumbSize {
  uint32_t width = 0;
  uint32_t height = 0;
};
ThumbSize thumbnail_size(uint32_t width, uint32_t height, uint32_t side);

// Decodes the image and searches sides 192, 160, 128, 96 and JPEG qualities 80..48 for the first
// encoding of at most 24576 bytes, else the smallest. Errors: "изображение: {}" for decoding,
// "миниатюра: {}" for resizing and encoding.
Result<Thumbnail> make_thumbnail(std::string_view bytes, uint64_t max_pixels = kMaxImagePixels);

}  // namespace tw
