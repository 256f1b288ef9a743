#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include "bin/twctl/command.hpp"
#include "db/meta.hpp"
#include "db/open.hpp"
#include "pack/manifest.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/sys_error.hpp"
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
  // There but not a pack: said so, with the reason.
  PackStatus bad = read_pack_status(db, d.path);
  EXPECT_TRUE(bad.exists);
  EXPECT_EQ(bad.error, broken.error());
}

// A pack file that is there but cannot be read: pack-status says it exists and why, and every
// reader (pack-export among them) refuses it at once: a FIFO or a device is never read, a file
// over the pack file's cap is refused by its length before a byte is read.
TEST(PackManifest, UnreadablePackFileNamedByStatusAndExport) {
  struct Plant {
    const char* what;
    std::function<void(const fsys::path&)> plant;
    std::string why;
  };
  const std::string over_cap = fmt::format("файл больше {} байт", kPackFileMaxBytes);
  const Plant plants[] = {
      {"FIFO", [](const fsys::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "не обычный файл"},
      {"link to /dev/zero", [](const fsys::path& p) { fsys::create_symlink("/dev/zero", p); }, "не обычный файл"},
      {"folder", [](const fsys::path& p) { fsys::create_directory(p); }, errno_text(EISDIR)},
      {"sparse 64 GiB", [](const fsys::path& p) {
         { std::ofstream(p) << "{"; }
         ASSERT_EQ(::truncate(p.c_str(), off_t{64} << 30), 0);
       }, over_cap},
      {"one byte over the cap", [](const fsys::path& p) {
         { std::ofstream(p) << "{"; }
         ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(kPackFileMaxBytes) + 1), 0);
       }, over_cap},
  };
  for (const Plant& p : plants) {
    ManifestDir d;
    Db db = manifest_db();
    ASSERT_TRUE(meta_set(db, "pack_manifest", R"({"v":"1","id":"stored","updatedAt":"t","sections":[]})"));
    const fsys::path file = d.path / "pack.enc.json";
    p.plant(file);
    const std::string want = file.string() + ": " + p.why;
    EXPECT_EQ(read_pack_file(d.path).error(), want) << p.what;
    PackStatus s = read_pack_status(db, d.path);
    EXPECT_TRUE(s.exists) << p.what;
    EXPECT_EQ(s.error, want) << p.what;
    EXPECT_EQ(s.pack_id, "stored") << p.what;
    EXPECT_TRUE(s.sections.empty()) << p.what;
    EXPECT_EQ(dump_compact(pack_status_to_json(s)),
              R"({"exists":true,"packId":"stored","updatedAt":null,"sections":[],"path":)" +
                  dump_compact(OJson(file.string())) + R"(,"error":)" + dump_compact(OJson(want)) + "}")
        << p.what;
    // A FIFO is exported by the real program under a deadline (a reader that waits would hang
    // this one): Process.PlantedFifoInDataDirectoryIsRefusedAtOnce.
    if (std::string_view(p.what) == "FIFO") continue;
    cli::CommandContext ctx{"pack-export", db, d.path, {{"out", (d.path / "copy.json").string()}}};
    auto exported = cli::command_table().at("pack-export")(ctx);
    ASSERT_FALSE(exported) << p.what;
    EXPECT_EQ(exported.error(), want) << p.what;
    EXPECT_FALSE(fsys::exists(d.path / "copy.json")) << p.what;
  }
}

// A pack file at its cap is read and handed whole to the JSON reader: the reader's cap and the
// JSON limit are one number, so no file is read only to be refused for its length (one byte
// more: the case above). Damaged at its first byte, it fails at once with the parser's words.
TEST(PackManifest, PackFileAtItsCapReachesTheParser) {
  ManifestDir d;
  std::string text = "x";
  text.resize(kPackFileMaxBytes, ' ');
  const fsys::path file = d.path / "pack.enc.json";
  { std::ofstream(file, std::ios::binary) << text; }
  ASSERT_EQ(fsys::file_size(file), kPackFileMaxBytes);
  EXPECT_EQ(read_pack_file(d.path).error(), file.string() + ": " + parse_ojson("x").error());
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
