// libvips is loaded on first use instead of at program start: its ~90 libraries cost every
// twctl run start-up time while only the picture commands need them. The C API is called
// through pointers bound once; only the vips headers are used at build time.
#include "files/image.hpp"

#include <dlfcn.h>
#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace tw {
namespace {

constexpr const char* kVipsLibrary = "libvips.so.42";

struct VipsApi {
  int (*init)(const char*) = nullptr;
  void (*cache_set_max)(int) = nullptr;
  void (*concurrency_set)(int) = nullptr;
  guint (*log_set_handler)(const gchar*, GLogLevelFlags, GLogFunc, gpointer) = nullptr;
  const char* (*error_buffer)() = nullptr;
  void (*error_clear)() = nullptr;
  const char* (*find_load_buffer)(const void*, size_t) = nullptr;
  VipsImage* (*new_from_buffer)(const void*, size_t, const char*, ...) = nullptr;
  int (*get_width)(const VipsImage*) = nullptr;
  int (*get_height)(const VipsImage*) = nullptr;
  int (*get_bands)(const VipsImage*) = nullptr;
  VipsInterpretation (*get_interpretation)(const VipsImage*) = nullptr;
  VipsBandFormat (*get_format)(const VipsImage*) = nullptr;
  VipsImage* (*copy_memory)(VipsImage*) = nullptr;
  int (*resize)(VipsImage*, VipsImage**, double, ...) = nullptr;
  int (*extract_area)(VipsImage*, VipsImage**, int, int, int, int, ...) = nullptr;
  int (*embed)(VipsImage*, VipsImage**, int, int, int, int, ...) = nullptr;
  int (*colourspace)(VipsImage*, VipsImage**, VipsInterpretation, ...) = nullptr;
  int (*bandjoin)(VipsImage**, VipsImage**, int, ...) = nullptr;
  int (*extract_band)(VipsImage*, VipsImage**, int, ...) = nullptr;
  int (*cast)(VipsImage*, VipsImage**, VipsBandFormat, ...) = nullptr;
  int (*jpegsave_buffer)(VipsImage*, void**, size_t*, ...) = nullptr;
  gpointer (*object_ref)(gpointer) = nullptr;
  void (*object_unref)(gpointer) = nullptr;
  void (*free)(gpointer) = nullptr;
  std::string load_error;  // empty once every function is bound and the library is set up
};

template <class F>
void bind(void* lib, F& fn, const char* name, std::string& error) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  if (!fn && error.empty()) error = fmt::format("в {} нет функции {}", kVipsLibrary, name);
}

// Decoder warnings become errors through fail_on; they are not printed.
void quiet_log(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

const VipsApi& vips() {
  static VipsApi a;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = dlopen(kVipsLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = dlerror();
      a.load_error = fmt::format("не удалось загрузить библиотеку изображений {}: {}", kVipsLibrary,
                                 why ? why : "неизвестная ошибка");
      return;
    }
    std::string& e = a.load_error;
    bind(lib, a.init, "vips_init", e);
    bind(lib, a.cache_set_max, "vips_cache_set_max", e);
    bind(lib, a.concurrency_set, "vips_concurrency_set", e);
    bind(lib, a.log_set_handler, "g_log_set_handler", e);
    bind(lib, a.error_buffer, "vips_error_buffer", e);
    bind(lib, a.error_clear, "vips_error_clear", e);
    bind(lib, a.find_load_buffer, "vips_foreign_find_load_buffer", e);
    bind(lib, a.new_from_buffer, "vips_image_new_from_buffer", e);
    bind(lib, a.get_width, "vips_image_get_width", e);
    bind(lib, a.get_height, "vips_image_get_height", e);
    bind(lib, a.get_bands, "vips_image_get_bands", e);
    bind(lib, a.get_interpretation, "vips_image_get_interpretation", e);
    bind(lib, a.get_format, "vips_image_get_format", e);
    bind(lib, a.copy_memory, "vips_image_copy_memory", e);
    bind(lib, a.resize, "vips_resize", e);
    bind(lib, a.extract_area, "vips_extract_area", e);
    bind(lib, a.embed, "vips_embed", e);
    bind(lib, a.colourspace, "vips_colourspace", e);
    bind(lib, a.bandjoin, "vips_bandjoin", e);
    bind(lib, a.extract_band, "vips_extract_band", e);
    bind(lib, a.cast, "vips_cast", e);
    bind(lib, a.jpegsave_buffer, "vips_jpegsave_buffer", e);
    bind(lib, a.object_ref, "g_object_ref", e);
    bind(lib, a.object_unref, "g_object_unref", e);
    bind(lib, a.free, "g_free", e);
    if (!e.empty()) return;
    a.init("tarnwick");
    a.cache_set_max(0);  // no decoded image outlives its operation
    // One worker per pipeline: with several, a decoder error on a damaged file can stop the pool
    // while another worker is between its checks, and libvips aborts the process on an assertion.
    a.concurrency_set(1);
    a.log_set_handler("VIPS", G_LOG_LEVEL_WARNING, quiet_log, nullptr);
  });
  return a;
}

// One owned image reference.
class Image {
 public:
  Image() = default;
  explicit Image(VipsImage* p) : p_(p) {}
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  Image(Image&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Image& operator=(Image&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Image() { reset(); }
  VipsImage* get() const { return p_; }
  Image ref() const { return Image(static_cast<VipsImage*>(vips().object_ref(p_))); }
  int width() const { return vips().get_width(p_); }
  int height() const { return vips().get_height(p_); }
  int bands() const { return vips().get_bands(p_); }

 private:
  void reset() {
    if (p_) vips().object_unref(p_);
    p_ = nullptr;
  }
  VipsImage* p_ = nullptr;
};

// The text of the failed call, taken from the library's error buffer, which is then cleared.
std::string vips_error_text() {
  std::string text = vips().error_buffer();
  vips().error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text.empty() ? std::string("ошибка декодера") : text;
}

// The image one operation wrote to `out` (taken, `out` is reset), or the library's error.
Result<Image> made(int rc, VipsImage*& out) {
  VipsImage* taken = std::exchange(out, nullptr);
  if (rc != 0 || !taken) {
    if (taken) vips().object_unref(taken);
    return err(vips_error_text());
  }
  return Image(taken);
}

// The format by its signature bytes; none for anything else.
std::optional<std::string> sniff_format(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "jpeg";
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return "gif";
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "webp";
  return std::nullopt;
}

// The lazily opened image: only the header has been read. It refers to `bytes`.
Result<std::pair<Image, ImageHeader>> open_header(std::string_view bytes, uint64_t max_pixels) {
  const VipsApi& v = vips();
  if (!v.load_error.empty()) return err(v.load_error);
  auto format = sniff_format(bytes);
  if (!format) return err("формат не распознан: нужен PNG, JPEG, WebP или GIF");
  const char* loader = v.find_load_buffer(bytes.data(), bytes.size());
  if (!loader) {
    v.error_clear();
    return err("формат не распознан: нужен PNG, JPEG, WebP или GIF");
  }
  // The loader libvips picked must be the one for the sniffed format ("VipsForeignLoadPngBuffer", …).
  std::string name;
  for (const char* p = loader; *p; ++p) name += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  if (!name.starts_with("vipsforeignload") || !name.ends_with("buffer") || name.find(*format) == std::string::npos)
    return errf("неожиданный загрузчик {}", loader);
  VipsImage* raw = v.new_from_buffer(bytes.data(), bytes.size(), "", "fail_on", VIPS_FAIL_ON_ERROR, "access",
                                     VIPS_ACCESS_RANDOM, nullptr);
  if (!raw) return err(vips_error_text());
  Image img(raw);
  const int w = img.width(), h = img.height();
  if (w <= 0 || h <= 0) return err("пустое изображение");
  if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > max_pixels)
    return errf("{}×{} пикселей — больше предела {} пикселей", w, h, max_pixels);
  return std::make_pair(std::move(img), ImageHeader{*format, static_cast<uint32_t>(w), static_cast<uint32_t>(h)});
}

Result<std::string> encode_jpeg(const Image& rgb, int quality) {
  void* buf = nullptr;
  size_t len = 0;
  if (vips().jpegsave_buffer(rgb.get(), &buf, &len, "Q", quality, "strip", TRUE, nullptr) != 0) {
    if (buf) vips().free(buf);
    return err(vips_error_text());
  }
  std::string out(static_cast<const char*>(buf), len);
  vips().free(buf);
  return out;
}

// Resized to exactly (W, H) with Lanczos3, as 8-bit RGB without alpha.
Result<Image> resized_rgb(const Image& src, ThumbSize size) {
  const VipsApi& v = vips();
  VipsImage* out = nullptr;
  Image x = src.ref();
  if (static_cast<uint32_t>(x.width()) != size.width || static_cast<uint32_t>(x.height()) != size.height) {
    const double hs = static_cast<double>(size.width) / x.width();
    const double vs = static_cast<double>(size.height) / x.height();
    TW_TRY(x, made(v.resize(x.get(), &out, hs, "vscale", vs, "kernel", VIPS_KERNEL_LANCZOS3, "gap", 0.0, nullptr),
                   out));
    const int w = static_cast<int>(size.width), h = static_cast<int>(size.height);
    if (x.width() > w || x.height() > h) {
      TW_TRY(x, made(v.extract_area(x.get(), &out, 0, 0, std::min(w, x.width()), std::min(h, x.height()), nullptr),
                     out));
    }
    if (x.width() < w || x.height() < h) {
      TW_TRY(x, made(v.embed(x.get(), &out, 0, 0, w, h, "extend", VIPS_EXTEND_COPY, nullptr), out));
    }
  }
  if (v.get_interpretation(x.get()) != VIPS_INTERPRETATION_sRGB || v.get_format(x.get()) != VIPS_FORMAT_UCHAR) {
    TW_TRY(x, made(v.colourspace(x.get(), &out, VIPS_INTERPRETATION_sRGB, nullptr), out));
  }
  if (x.bands() == 2) {
    TW_TRY(x, made(v.extract_band(x.get(), &out, 0, nullptr), out));
  }
  if (x.bands() == 1) {
    VipsImage* grey[3] = {x.get(), x.get(), x.get()};
    TW_TRY(x, made(v.bandjoin(grey, &out, 3, nullptr), out));
  }
  if (x.bands() > 3) {
    TW_TRY(x, made(v.extract_band(x.get(), &out, 0, "n", 3, nullptr), out));
  }
  if (v.get_format(x.get()) != VIPS_FORMAT_UCHAR) {
    TW_TRY(x, made(v.cast(x.get(), &out, VIPS_FORMAT_UCHAR, nullptr), out));
  }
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
  VipsImage* copied = vips().copy_memory(opened->first.get());
  if (!copied) return errf("изображение: {}", vips_error_text());
  const Image img(copied);
  const uint32_t w = opened->second.width, h = opened->second.height;
  std::optional<Thumbnail> kept;
  for (uint32_t side : {192u, 160u, 128u, 96u}) {
    const ThumbSize size = thumbnail_size(w, h, side);
    auto resized = resized_rgb(img, size);
    if (!resized) return errf("миниатюра: {}", resized.error());
    VipsImage* held = vips().copy_memory(resized->get());
    if (!held) return errf("миниатюра: {}", vips_error_text());
    const Image rgb(held);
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

#if defined(__SANITIZE_ADDRESS__)
#define TW_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TW_ASAN 1
#endif
#endif
#ifdef TW_ASAN
// Sanitizer builds: the libraries opened above get their thread-local blocks from malloc, and the
// runtime's guess of a block's start (a glibc 2.19 header when the block sits 16 bytes past a page
// boundary) then reads garbage that crashes the leak check at exit. Those blocks stay reachable
// through each thread's vector of blocks, so the leak check loses nothing without the tracking.
// ASAN_OPTIONS still overrides this default.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}
#endif
