// The pack photo and its public thumbnail: checks, decoding limits, the size search, the row.
#include <gtest/gtest.h>
#include <zlib.h>

#include <vips/vips8>

#include <filesystem>
#include <fstream>

#include "../support/temp_dir.hpp"
#include "crypto/aead.hpp"
#include "db/meta.hpp"
#include "db/open.hpp"
#include "files/image.hpp"
#include "files/pack_files.hpp"
#include "files/photo.hpp"
#include "pack/ops.hpp"
#include "util/fs.hpp"

using namespace tw;
namespace fsys = std::filesystem;

namespace {

Secret32 photo_secret(uint8_t b) {
  uint8_t raw[32];
  std::fill(raw, raw + 32, b);
  return Secret32(raw);
}

// An image encoded by libvips: a smooth gradient, or noise when `noisy`.
std::string encoded(int w, int h, const char* suffix, bool noisy = false) {
  (void)make_thumbnail("");  // initialises the library
  vips::VImage img = noisy ? vips::VImage::gaussnoise(w, h, vips::VImage::option()->set("sigma", 80.0))
                           : vips::VImage::xyz(w, h).extract_band(0) * (255.0 / std::max(1, w));
  img = img.cast(VIPS_FORMAT_UCHAR).bandjoin({img.cast(VIPS_FORMAT_UCHAR), img.cast(VIPS_FORMAT_UCHAR)});
  img = img.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  void* buf = nullptr;
  std::size_t len = 0;
  img.write_to_buffer(suffix, &buf, &len);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

std::string png_chunk(const std::string& type, const std::string& data) {
  std::string out;
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((data.size() >> s) & 0xff);
  const std::string body = type + data;
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  out += body;
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((crc >> s) & 0xff);
  return out;
}

// A small valid-looking PNG whose header declares w × h.
std::string png_header(uint32_t w, uint32_t h) {
  std::string ihdr;
  for (uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) ihdr += static_cast<char>((v >> s) & 0xff);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  const std::string raw(64, '\0');
  uLongf n = 128;
  std::string z(128, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  z.resize(n);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", z) + png_chunk("IEND", "");
}

struct PhotoNode {
  twtest::TempDir d{"tw-photo"};
  Db db;
  Secret32 id = photo_secret(5);
  fsys::path data = d.path / "data";
  PhotoNode() {
    auto opened = db_open(d.path / "t.db");
    EXPECT_TRUE(opened && migrate_schema(*opened));
    db = std::move(*opened);
    fsys::create_directories(data);
    EXPECT_TRUE(save_pack(db, data, id, {{"summary", "s"}}));
  }
  fsys::path file(const std::string& name, const std::string& bytes) {
    fsys::path p = d.path / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  Result<FileEntry> set(const fsys::path& p) { return set_pack_photo(db, data, id, p, FileLimits{}); }
};

}  // namespace

TEST(Thumbnail, Sizes) {
  struct Case {
    uint32_t w, h, side, tw, th;
  } cases[] = {
      {4000, 3000, 192, 192, 144}, {3000, 4000, 192, 144, 192}, {1000, 1, 192, 192, 1}, {192, 100, 192, 192, 100},
      {100, 50, 192, 100, 50},     {0, 0, 96, 1, 1},            {4000, 3000, 96, 96, 72},
  };
  for (const auto& c : cases) {
    auto s = thumbnail_size(c.w, c.h, c.side);
    EXPECT_EQ(s.width, c.tw) << c.w << "x" << c.h << "@" << c.side;
    EXPECT_EQ(s.height, c.th) << c.w << "x" << c.h << "@" << c.side;
  }
}

TEST(Thumbnail, FormatsBySignatureAndSearch) {
  // Every format decodes by content; a smooth image stops at 192 px and quality 80.
  for (const char* suffix : {".png", ".jpg", ".webp", ".gif"}) {
    auto t = make_thumbnail(encoded(400, 300, suffix));
    ASSERT_TRUE(t) << suffix << ": " << t.error();
    EXPECT_EQ(t->width, 192u) << suffix;
    EXPECT_EQ(t->height, 144u) << suffix;
    EXPECT_LE(t->jpeg.size(), kThumbnailMaxBytes);
    auto back = read_image_header(t->jpeg);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->format, "jpeg");
  }
  // Small images keep their own size.
  auto small = make_thumbnail(encoded(100, 50, ".png"));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->width, 100u);
  EXPECT_EQ(small->height, 50u);
  // Noise does not fit at 192 px: the search goes on to a smaller side or quality.
  auto noisy = make_thumbnail(encoded(800, 800, ".png", true));
  ASSERT_TRUE(noisy) << noisy.error();
  EXPECT_LE(noisy->jpeg.size(), kThumbnailMaxBytes);
}

TEST(Thumbnail, BadImages) {
  const std::string jpeg = encoded(300, 200, ".jpg");
  const std::string png = encoded(300, 200, ".png");
  const std::pair<std::string, std::string> cases[] = {
      {"text", "just some text"},
      {"truncated jpeg", jpeg.substr(0, jpeg.size() / 2)},
      {"truncated png", png.substr(0, png.size() / 2)},
      {"huge png", png_header(100000, 100000)},
      {"corrupt png", png.substr(0, 40) + std::string(200, '\x55')},
      {"bmp", "BM" + std::string(60, '\0')},
      {"empty", ""},
  };
  for (const auto& [what, bytes] : cases) {
    auto t = make_thumbnail(bytes);
    ASSERT_FALSE(t) << what;
    EXPECT_EQ(t.error().rfind("изображение: ", 0), 0u) << what << ": " << t.error();
  }
  auto huge = read_image_header(png_header(100000, 100000));
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().find("100000×100000"), std::string::npos);
}

TEST(PackPhoto, SetGetThumbAndRemove) {
  PhotoNode n;
  const std::string src = encoded(640, 480, ".png");
  // A PNG named .JPG: the extension passes the type check, the content decides the decoder.
  auto e = n.set(n.file("me.JPG", src));
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->kind, "photo");
  EXPECT_EQ(e->mime, "image/jpeg");
  auto thumb = read_public_photo(n.db);
  ASSERT_TRUE(thumb);
  EXPECT_TRUE(thumb->enabled);
  EXPECT_EQ(thumb->source_sha256, sha256_hex(src));
  EXPECT_EQ(thumb->width, 192u);
  EXPECT_EQ(thumb->height, 144u);
  EXPECT_EQ(thumb->data_url.rfind("data:image/jpeg;base64,", 0), 0u);

  auto off = set_public_photo_enabled(n.db, false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(off->data_url, thumb->data_url);
  EXPECT_FALSE(read_public_photo(n.db)->enabled);
  // A new photo enables the thumbnail again.
  ASSERT_TRUE(n.set(n.file("second.png", encoded(300, 300, ".png"))));
  EXPECT_TRUE(read_public_photo(n.db)->enabled);

  auto got = read_pack_photo(n.data, n.id, n.d.path / "out.png");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, encoded(300, 300, ".png").size());
  ASSERT_TRUE(remove_pack_photo(n.db, n.data, n.id));
  EXPECT_FALSE(read_public_photo(n.db));
  EXPECT_EQ(remove_pack_photo(n.db, n.data, n.id).error(), "в пакете нет фотографии");
  EXPECT_EQ(read_pack_photo(n.data, n.id, n.d.path / "x").error(), "в пакете нет фотографии");
  EXPECT_EQ(set_public_photo_enabled(n.db, true).error(), "миниатюры нет: сначала установите фотографию");
}

TEST(PackPhoto, Refusals) {
  PhotoNode n;
  auto big = n.set(n.file("big.png", std::string(5242881, 'x')));
  EXPECT_EQ(big.error(), "файл 5242881 байт превышает лимит фотографии 5242880 байт");
  // Exactly the limit passes the size check and fails later, in decoding.
  EXPECT_EQ(n.set(n.file("edge.png", std::string(5242880, 'x'))).error().rfind("изображение: ", 0), 0u);
  EXPECT_EQ(n.set(n.file("a.bmp", "BM")).error(),
            "фотография должна быть одним из: image/jpeg, image/png, image/webp, image/gif (получено "
            "application/octet-stream)");
  EXPECT_EQ(n.set(n.file("text.png", "hello")).error().rfind("изображение: ", 0), 0u);
  EXPECT_EQ(n.set(n.d.path / "missing.png").error().rfind((n.d.path / "missing.png").string() + ": ", 0), 0u);
  // Nothing was stored by the refusals.
  EXPECT_FALSE(read_public_photo(n.db));
  // Without a pack the add's own message comes back and no thumbnail is kept.
  twtest::TempDir empty("tw-photo-empty");
  auto none = set_pack_photo(n.db, empty.path, n.id, n.file("ok.png", encoded(50, 50, ".png")), FileLimits{});
  ASSERT_FALSE(none);
  EXPECT_FALSE(read_public_photo(n.db));
}

TEST(PublicPhotoRow, LimitAndReadingRules) {
  PhotoNode n;
  EXPECT_EQ(store_public_photo(n.db, "s", std::string(24577, 'j'), 1, 1).error(), "миниатюра 24577 байт больше лимита 24576 байт");
  auto at = store_public_photo(n.db, "s", std::string(24576, 'j'), 7, 8);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->bytes, 24576u);
  ASSERT_TRUE(meta_set(n.db, "public_photo", R"({"dataUrl":"d","bytes":1,"width":2,"height":3,"sourceSha256":"s"})"));
  ASSERT_TRUE(read_public_photo(n.db));
  EXPECT_TRUE(read_public_photo(n.db)->enabled);
  for (const char* bad : {R"({"dataUrl":"d","bytes":1,"width":2,"height":3})",
                          R"({"dataUrl":"d","bytes":1,"width":2,"height":3,"sourceSha256":"s","enabled":1})",
                          R"({"dataUrl":"d","dataUrl":"d","bytes":1,"width":2,"height":3,"sourceSha256":"s"})", "x"}) {
    ASSERT_TRUE(meta_set(n.db, "public_photo", bad));
    EXPECT_FALSE(read_public_photo(n.db)) << bad;
  }
}
