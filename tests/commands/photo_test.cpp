// Photo and card picture commands.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <vips/vips8>

#include "files/image.hpp"
#include "pack_node.hpp"
#include "util/encoding.hpp"

using tw::Json;
using twtest::PackNode;

namespace {

// A smooth gradient encoded by libvips in the format of `suffix`.
std::string image(int w, int h, const char* suffix) {
  (void)tw::make_thumbnail("");  // initialises the library
  // Band 0 of xyz holds each pixel's x, so the scale maps a row onto 0 up to just under 255: with
  // a width of 300, the last x of 299 gives about 254.
  vips::VImage g = vips::VImage::xyz(w, h).extract_band(0) * (255.0 / w);
  g = g.cast(VIPS_FORMAT_UCHAR);
  // Three equal bands make a grey RGB picture. The copy is what carries the sRGB tag.
  g = g.bandjoin({g, g}).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  void* buf = nullptr;
  std::size_t len = 0;
  g.write_to_buffer(suffix, &buf, &len);
  std::string out(static_cast<const char*>(buf), len);
  // libvips allocates the buffer with GLib, so it is released with g_free, and only after the
  // bytes were copied into the string.
  g_free(buf);
  return out;
}

const std::string kName(64, 'c');

}  // namespace

TEST(PhotoCommands, SetShowPublishRemove) {
  PackNode n;
  const std::string png = image(300, 200, ".png");
  // Before any pack: refused after the thumbnail was built, nothing stored.
  EXPECT_EQ(n.keyed("photo_set", {{"path", n.file("a.png", png).string()}}).payload, "приватный пакет ещё не создан");
  EXPECT_EQ(n.call("photo_thumb").payload, "null");
  n.save_pack();

  // Without a photo, reading answers null, while removing and publishing are errors.
  EXPECT_EQ(n.keyed("photo_data").payload, "null");
  EXPECT_EQ(n.keyed("photo_remove").payload, "в пакете нет фотографии");
  EXPECT_EQ(n.call("photo_public", {{"enabled", true}}).payload, "миниатюры нет: сначала установите фотографию");

  // The .bmp file holds valid PNG bytes, so its refusal rests on the name alone. The other is one
  // byte over the limit and no image at all, so the size has to be checked before decoding.
  struct Bad {
    std::string name, bytes, message;
  } bad[] = {
      {"p.bmp", png, "фотография должна быть одним из: image/jpeg, image/png, image/webp, image/gif (получено "
                     "application/octet-stream)"},
      {"big.png", std::string(5242881, 'x'), "файл 5242881 байт превышает лимит фотографии 5242880 байт"},
  };
  for (const auto& b : bad) EXPECT_EQ(n.keyed("photo_set", {{"path", n.file(b.name, b.bytes).string()}}).payload, b.message);
  // Exactly 5242880 bytes pass the size check and fail only in decoding, which shows that the
  // limit itself is still allowed.
  auto edge = n.keyed("photo_set", {{"path", n.file("edge.png", std::string(5242880, 'x')).string()}});
  EXPECT_EQ(edge.payload.rfind("изображение: ", 0), 0u) << edge.payload;
  const auto missing = n.dir.path / "missing.png";
  EXPECT_EQ(n.keyed("photo_set", {{"path", missing.string()}}).payload, missing.string() + ": нет такого файла или каталога (No such file or directory, os error 2)");

  // A PNG named .jpg: the type comes from the name, the decoding from the content.
  auto set = n.keyed("photo_set", {{"path", n.file("me.jpg", png).string()}});
  ASSERT_TRUE(set.ok) << set.payload;
  EXPECT_EQ(set.json()["kind"], "photo");
  EXPECT_EQ(set.json()["mime"], "image/jpeg");
  // The size is that of the original file, not of the thumbnail.
  EXPECT_EQ(set.json()["size"], png.size());

  auto data = n.keyed("photo_data");
  ASSERT_TRUE(data.ok) << data.payload;
  EXPECT_EQ(data.json(), "data:image/jpeg;base64," + tw::base64_encode(tw::as_bytes(png)));

  auto thumb = n.call("photo_thumb");
  ASSERT_TRUE(thumb.ok);
  Json t = thumb.json();
  EXPECT_EQ(thumb.payload.rfind(R"({"dataUrl":"data:image/jpeg;base64,)", 0), 0u);
  // The 300 by 200 picture is scaled by 192/300 = 0.64, which gives a height of 128 and keeps the
  // proportions.
  EXPECT_EQ(t["width"], 192);
  EXPECT_EQ(t["height"], 128);
  EXPECT_EQ(t["enabled"], true);
  // The length depends on the encoder, so only the presence of the key is checked.
  EXPECT_NE(thumb.payload.find(R"(,"bytes":)"), std::string::npos);

  auto off = n.call("photo_public", {{"enabled", false}});
  ASSERT_TRUE(off.ok) << off.payload;
  EXPECT_EQ(off.json()["enabled"], false);
  EXPECT_EQ(n.call("photo_thumb").json()["enabled"], false);
  // A new photo makes the thumbnail public again and replaces the old one.
  auto again = n.keyed("photo_set", {{"path", n.file("new.png", image(64, 64, ".png")).string()}});
  ASSERT_TRUE(again.ok) << again.payload;
  EXPECT_EQ(n.call("photo_thumb").json()["enabled"], true);
  // The report names the second photo, so the entry was replaced and not added beside the first.
  EXPECT_EQ(n.keyed("pack_files_report").json()["photo"]["id"], again.json()["id"]);
  EXPECT_EQ(n.keyed("photo_data").json().get<std::string>().rfind("data:image/png;base64,", 0), 0u);

  // Removal has to clear all three places checked below: the thumbnail, the photo data and the
  // entry in the report.
  ASSERT_EQ(n.keyed("photo_remove").payload, "null");
  EXPECT_EQ(n.call("photo_thumb").payload, "null");
  EXPECT_EQ(n.keyed("photo_data").payload, "null");
  EXPECT_EQ(n.keyed("pack_files_report").json()["photo"], nullptr);
}

TEST(PictureCommands, CardPictureReferences) {
  PackNode n;
  const auto dir = n.state->data_dir / "card-pictures";
  std::filesystem::create_directories(dir);
  // These six bytes are a bare GIF signature, enough here because the answer is just their base64,
  // R0lGODlh, under the type named in the reference.
  std::ofstream(dir / kName) << "GIF89a";
  struct Case {
    std::string picture;
    Json want;
  } cases[] = {
      {"  https://example.org/a.png \n", "https://example.org/a.png"},
      {"http://x", "http://x"},
      {"cache:" + kName + ":image/gif", "data:image/gif;base64,R0lGODlh"},
      {"cache:" + kName, nullptr},
      {"cache:" + std::string(64, 'd') + ":image/gif", nullptr},  // collected
      {"cache:" + kName + ":text/html", nullptr},
      {"cache:../../keystore.json:image/png", nullptr},
      {"CACHE:" + kName + ":image/gif", nullptr},
      {"ftp://x", nullptr},
      {"", nullptr},
  };
  int i = 0;
  for (const auto& c : cases) {
    // "ab" and 62 hex digits make a 64-character key, unique for each case. The third row, the
    // cached GIF, is asked for again below with its key in upper case.
    const std::string key = fmt::format("ab{:062x}", ++i);
    n.exec(fmt::format("INSERT INTO profiles(pubkey, picture, updated_at) VALUES ('{}', '{}', 'x')", key, c.picture));
    auto r = n.call("card_picture", {{"pubkey", key}});
    ASSERT_TRUE(r.ok) << r.payload;
    EXPECT_EQ(r.json(), c.want) << c.picture;
  }
  // Keys are matched as sent: the directory keeps lower case.
  EXPECT_EQ(n.call("card_picture", {{"pubkey", fmt::format("AB{:062X}", 3)}}).payload, "null");
  EXPECT_EQ(n.call("card_picture", {{"pubkey", "nobody"}}).payload, "null");
}

TEST(PictureCommands, CollectionAndLastReport) {
  PackNode n;
  const auto dir = n.state->data_dir / "card-pictures";
  std::filesystem::create_directories(dir);
  const std::string kept(64, '1'), old(64, '2'), young(64, '3');
  for (const auto& name : {kept, old, young}) std::ofstream(dir / name) << "1234";
  // The referenced file is aged by an hour as well, so only its reference can save it; the young
  // one has no reference and is spared for its age.
  for (const auto& name : {kept, old}) {
    struct utimbuf t;
    t.actime = t.modtime = ::time(nullptr) - 3600;
    ASSERT_EQ(::utime((dir / name).c_str(), &t), 0);
  }
  n.exec("INSERT INTO profiles(pubkey, picture, updated_at) VALUES ('k', 'cache:" + kept + ":image/png', 'x')");
  auto dry = n.call("pictures_gc", {{"dryRun", true}});
  // Each of the three files falls in one group: 1 kept, 1 removed, 1 too young. In a dry run
  // "removed" and the 4 bytes are what would go, and the file is still there.
  EXPECT_EQ(dry.payload, R"({"scanned":3,"kept":1,"removed":1,"bytesFreed":4,"skippedYoung":1,"errors":[],"dryRun":true})");
  EXPECT_TRUE(std::filesystem::exists(dir / old));
  EXPECT_EQ(n.call("pictures_gc", {{"dryRun", false}}).json()["removed"], 1);
  EXPECT_FALSE(std::filesystem::exists(dir / old));
  // The command does not store its report. The one stored under this key comes from the daily
  // collection that node_overview runs.
  EXPECT_FALSE(n.meta("pictures_gc_report"));

  EXPECT_EQ(n.call("pictures_gc_last").payload, "null");
  // A stored report is not passed on as it is: the first case comes back in the fixed key order
  // without the extra "x". A missing field, a repeated key or a number stored as text makes the
  // whole answer null.
  struct Case {
    std::string stored, answer;
  } cases[] = {
      {R"({"dryRun":false,"errors":[],"skippedYoung":1,"bytesFreed":2,"removed":3,"kept":4,"scanned":5,"x":0})",
       R"({"scanned":5,"kept":4,"removed":3,"bytesFreed":2,"skippedYoung":1,"errors":[],"dryRun":false})"},
      {R"({"scanned":5,"kept":4,"removed":3,"bytesFreed":2,"skippedYoung":1,"dryRun":false})", "null"},
      {R"({"scanned":5,"scanned":5,"kept":4,"removed":3,"bytesFreed":2,"skippedYoung":1,"errors":[],"dryRun":false})",
       "null"},
      {R"({"scanned":"5","kept":4,"removed":3,"bytesFreed":2,"skippedYoung":1,"errors":[],"dryRun":false})", "null"},
  };
  for (const auto& c : cases) {
    n.set_meta("pictures_gc_report", c.stored);
    EXPECT_EQ(n.call("pictures_gc_last").payload, c.answer) << c.stored;
  }
}
