#include <gtest/gtest.h>

#include <filesystem>

#include "db/meta.hpp"
#include "db/open.hpp"
#include "pack/manifest.hpp"
#include "util/fs.hpp"
#include "../support/temp_dir.hpp"

using namespace tw;
namespace fsys = std::filesystem;

namespace {
struct ManifestDir : twtest::TempDir {
  ManifestDir() : twtest::TempDir("tw-pack") {}
};
Db manifest_db() {
  auto db = db_open(":memory:");
  EXPECT_TRUE(db && migrate_schema(*db));
  return std::move(*db);
}
const char* kPack = R"({
  "v": "1", "id": "0123456789abcdef", "owner": "aa", "createdAt": "c", "updatedAt": "u",
  "envelopes": [
    {"id": "files", "nonce": "n", "ciphertext": "c", "size": 0, "hash": "h1"},
    {"id": "notes", "nonce": "n", "ciphertext": "c", "size": 12, "hash": "h2"}
  ],
  "filesStats": {"count": 2, "bytes": 100}
})";
}  // namespace

TEST(PackManifest, StatusFromThePackFile) {
  ManifestDir d;
  Db db = manifest_db();
  PackStatus none = read_pack_status(db, d.path);
  EXPECT_FALSE(none.exists);
  EXPECT_FALSE(none.pack_id);
  EXPECT_EQ(none.path, (d.path / "pack.enc.json").string());
  EXPECT_EQ(read_pack_file(d.path).error(), "приватный пакет ещё не создан");

  ASSERT_TRUE(meta_set(db, "pack_manifest", R"({"v":"1","id":"stored","updatedAt":"t","sections":[]})"));
  PackStatus stored = read_pack_status(db, d.path);
  EXPECT_FALSE(stored.exists);
  EXPECT_EQ(stored.pack_id, "stored");
  EXPECT_FALSE(stored.updated_at);

  ASSERT_TRUE(write_file_atomic(d.path / "pack.enc.json", kPack));
  PackStatus s = read_pack_status(db, d.path);
  ASSERT_TRUE(s.exists);
  EXPECT_EQ(s.pack_id, "0123456789abcdef");
  ASSERT_EQ(s.sections.size(), 2u);
  EXPECT_EQ(s.sections[0].title, "Файлы (CV, дипломы)");
  EXPECT_EQ(s.sections[0].files_count, 2u);
  EXPECT_EQ(s.sections[0].has_photo, false);
  EXPECT_EQ(s.sections[1].title, "notes");
  EXPECT_FALSE(s.sections[1].files_count);
  EXPECT_EQ(dump_compact(pack_manifest_to_record(*pack_manifest_from_file(d.path))),
            R"J({"v":"1","id":"0123456789abcdef","updatedAt":"u","sections":[{"id":"files","title":"Файлы (CV, )J"
            R"J(дипломы)","size":0,"hash":"h1","filesCount":2,"bytes":100,"hasPhoto":false},{"id":"notes",)J"
            R"J("title":"notes","size":12,"hash":"h2"}]})J");

  ASSERT_TRUE(write_file_atomic(d.path / "pack.enc.json", R"({"v":"1"})"));
  auto broken = read_pack_file(d.path);
  EXPECT_EQ(broken.error(), (d.path / "pack.enc.json").string() + ": missing field `id`");
  EXPECT_FALSE(read_pack_status(db, d.path).exists);
}

TEST(PackManifest, StoredManifestIsReadStrictly) {
  Db db = manifest_db();
  for (const char* bad : {"x", "{}", R"({"v":"1","id":"a","updatedAt":"t","sections":[{"id":"s"}]})",
                          R"({"v":"1","id":"a","id":"b","updatedAt":"t","sections":[]})"}) {
    ASSERT_TRUE(meta_set(db, "pack_manifest", bad));
    EXPECT_FALSE(stored_pack_manifest(db)) << bad;
  }
}

TEST(PackJson, StrTrimmed) {
  Json o = Json::parse(R"({"a":"  x y \n","n":5})");
  EXPECT_EQ(json_str_trimmed(o, "a"), "x y");
  EXPECT_EQ(json_str_trimmed(o, "n"), "");
  EXPECT_EQ(json_str_trimmed(o, "missing"), "");
  EXPECT_EQ(json_str_trimmed(Json::parse("[1]"), "a"), "");
}
