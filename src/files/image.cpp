#include "files/image.hpp"

#include <vips/vips8>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace tw {
namespace {

using vips::VImage;

void vips_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    vips_init("tarnwick");
    vips_cache_set_max(0);  // no decoded image outlives its operation
    // One worker per pipeline: with several, a decoder error on a damaged file can stop the pool
    // while another worker is between its checks, and libvips aborts the process on an assertion.
    vips_concurrency_set(1);
    // Decoder warnings become errors through fail_on; they are not printed.
    g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {},
                      nullptr);
  });
}

std::string clean_text(std::string text) {
  if (text.empty()) text = vips_error_buffer();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text.empty() ? std::string("ошибка декодера") : text;
}

// The format by its signature bytes; none for anything else.
std::optional<std::string> sniff_format(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "jpeg";
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return "gif";
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "webp";
  return std::nullopt;
}

// The lazily opened image: only the header has been read.
Result<std::pair<VImage, ImageHeader>> open_header(std::string_view bytes, uint64_t max_pixels) {
  vips_once();
  auto format = sniff_format(bytes);
  if (!format) return err("формат не распознан: нужен PNG, JPEG, WebP или GIF");
  const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  if (!loader) {
    vips_error_clear();
    return err("формат не распознан: нужен PNG, JPEG, WebP или GIF");
  }
  // The loader libvips picked must be the one for the sniffed format ("VipsForeignLoadPngBuffer", …).
  std::string name;
  for (const char* p = loader; *p; ++p) name += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  if (!name.starts_with("vipsforeignload") || !name.ends_with("buffer") || name.find(*format) == std::string::npos)
    return errf("неожиданный загрузчик {}", loader);
  try {
    VImage img = VImage::new_from_buffer(bytes.data(), bytes.size(), "",
                                         VImage::option()->set("fail_on", VIPS_FAIL_ON_ERROR)->set(
                                             "access", VIPS_ACCESS_RANDOM));
    const int w = img.width(), h = img.height();
    if (w <= 0 || h <= 0) return err("пустое изображение");
    if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > max_pixels)
      return errf("{}×{} пикселей — больше предела {} пикселей", w, h, max_pixels);
    return std::make_pair(img, ImageHeader{*format, static_cast<uint32_t>(w), static_cast<uint32_t>(h)});
  } catch (const vips::VError& e) {
    std::string text = clean_text(e.what());
    vips_error_clear();
    return err(text);
  }
}

Result<std::string> encode_jpeg(const VImage& rgb, int quality) {
  try {
    VipsBlob* blob = rgb.jpegsave_buffer(VImage::option()->set("Q", quality)->set("strip", true));
    std::size_t len = 0;
    const void* data = vips_blob_get(blob, &len);
    std::string out(static_cast<const char*>(data), len);
    vips_area_unref(VIPS_AREA(blob));
    return out;
  } catch (const vips::VError& e) {
    std::string text = clean_text(e.what());
    vips_error_clear();
    return err(text);
  }
}

// Resized to exactly (W, H) with Lanczos3, as 8-bit RGB without alpha.
VImage resized_rgb(const VImage& src, ThumbSize size) {
  VImage x = src;
  if (static_cast<uint32_t>(x.width()) != size.width || static_cast<uint32_t>(x.height()) != size.height) {
    const double hs = static_cast<double>(size.width) / x.width();
    const double vs = static_cast<double>(size.height) / x.height();
    x = x.resize(hs, VImage::option()->set("vscale", vs)->set("kernel", VIPS_KERNEL_LANCZOS3)->set("gap", 0.0));
    const int w = static_cast<int>(size.width), h = static_cast<int>(size.height);
    if (x.width() > w || x.height() > h)
      x = x.extract_area(0, 0, std::min(w, x.width()), std::min(h, x.height()));
    if (x.width() < w || x.height() < h)
      x = x.embed(0, 0, w, h, VImage::option()->set("extend", VIPS_EXTEND_COPY));
  }
  if (x.interpretation() != VIPS_INTERPRETATION_sRGB || x.format() != VIPS_FORMAT_UCHAR)
    x = x.colourspace(VIPS_INTERPRETATION_sRGB);
  if (x.bands() == 1) x = x.bandjoin({x, x});
  else if (x.bands() == 2) x = x.extract_band(0).bandjoin({x.extract_band(0), x.extract_band(0)});
  if (x.bands() > 3) x = x.extract_band(0, VImage::option()->set("n", 3));
  if (x.format() != VIPS_FORMAT_UCHAR) x = x.cast(VIPS_FORMAT_UCHAR);
  return x;
}

}  // namespace

Result<ImageHeader> read_image_header(std::string_view bytes, uint64_t max_pixels) {
  TW_TRY(auto opened, open_header(bytes, max_pixels));
  return opened.second;
}

ThumbSize thumbnail_size(uint32_t width, uint32_t height, uint32_t side) {
  const uint32_t w = std::max<uint32_t>(1, width), h = std::max<uint32_t>(1, height);
  const uint32_t m = std::max(w, h);
  const float r = static_cast<float>(side) / static_cast<float>(m);
  if (!(r < 1.0f)) return {w, h};
  auto scaled = [r](uint32_t v) {
    const float p = static_cast<float>(v) * r;
    return std::max<uint32_t>(1, static_cast<uint32_t>(std::round(p)));
  };
  return {scaled(w), scaled(h)};
}

Result<Thumbnail> make_thumbnail(std::string_view bytes, uint64_t max_pixels) {
  auto opened = open_header(bytes, max_pixels);
  if (!opened) return errf("изображение: {}", opened.error());
  VImage img;
  try {
    img = opened->first.copy_memory();
  } catch (const vips::VError& e) {
    std::string text = clean_text(e.what());
    vips_error_clear();
    return errf("изображение: {}", text);
  }
  const uint32_t w = opened->second.width, h = opened->second.height;
  std::optional<Thumbnail> kept;
  for (uint32_t side : {192u, 160u, 128u, 96u}) {
    const ThumbSize size = thumbnail_size(w, h, side);
    VImage rgb;
    try {
      rgb = resized_rgb(img, size).copy_memory();
    } catch (const vips::VError& e) {
      std::string text = clean_text(e.what());
      vips_error_clear();
      return errf("миниатюра: {}", text);
    }
    for (int q : {80, 72, 64, 56, 48}) {
      auto jpeg = encode_jpeg(rgb, q);
      if (!jpeg) return errf("миниатюра: {}", jpeg.error());
      const bool small = jpeg->size() <= kThumbnailMaxBytes;
      if (!kept || jpeg->size() < kept->jpeg.size())
        kept = Thumbnail{std::move(*jpeg), static_cast<uint32_t>(rgb.width()), static_cast<uint32_t>(rgb.height())};
      if (small) return std::move(*kept);
    }
  }
  return std::move(*kept);
}

}  // namespace tw
