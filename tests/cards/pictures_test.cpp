/*
 * Inline card pictures are turned into files named by hash, read back as data URLs, and removed
 * once no card refers to them. The reference "cache:<hash>:<media type>" ties the parts together:
 * caching returns it, profiles stores it, reading resolves it and the collector looks for its hash
 * in the table before deleting a file. Collection also leaves recent files alone, and its
 * automatic run keeps its last time in meta.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include "cards/pictures.hpp"
#include "db/meta.hpp"
#include "../support/directory_fixture.hpp"
#include "util/encoding.hpp"
#include "util/time.hpp"

using namespace tw;
using namespace twtest;

namespace {
// n counts decoded bytes, the unit of the size limit. The header can be varied to try other media
// types.
std::string data_url(std::size_t n, const char* header = "image/png;base64") {
  std::string bytes(n, '\x7f');
  return std::string("data:") + header + "," + base64_encode(as_bytes(bytes));
}
void put_file(const std::filesystem::path& p, std::size_t n, int64_t age) {
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement. Were it still open when utime
  // runs, a later flush would reset the file's age.
  std::ofstream(p) << std::string(n, 'x');
  struct utimbuf t {};
  t.actime = t.modtime = static_cast<time_t>(unix_now() - age);
  utime(p.c_str(), &t);
}
}  // namespace

TEST(PictureCache, CacheAndRead) {
  TempDir d;
  auto one = cache_card_picture(d.path, data_url(1));
  ASSERT_TRUE(one);
  // "cache:" is 6 characters, the hash 64, the colon 1 and "image/png" 9, so 80 in all.
  EXPECT_EQ(one->size(), 6 + 64 + 1 + 9u);
  // Surrounding whitespace is trimmed before hashing, so the same image gives the same name and a
  // single file.
  auto again = cache_card_picture(d.path, " " + data_url(1) + "\n");
  EXPECT_EQ(again, one);
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(d.path / "card-pictures")) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
  EXPECT_EQ(read_card_picture(d.path, *one), data_url(1));

  EXPECT_FALSE(cache_card_picture(d.path, "data:image/png;base64,"));
  EXPECT_FALSE(cache_card_picture(d.path, data_url(1, "image/png")));
  EXPECT_FALSE(cache_card_picture(d.path, data_url(1, "text/html;base64")));
  EXPECT_FALSE(cache_card_picture(d.path, data_url(1, "image/svg\"><script>;base64")));
  // Position 71 is where the media type starts, after 6 + 64 + 1 characters. An empty subtype is
  // accepted.
  EXPECT_EQ(cache_card_picture(d.path, data_url(1, "image/;base64"))->substr(71), "image/");
  // The limit of 98304 applies to the decoded bytes; their base64 text is 131072 characters long.
  EXPECT_TRUE(cache_card_picture(d.path, data_url(98304)));
  EXPECT_FALSE(cache_card_picture(d.path, data_url(98305)));
  EXPECT_FALSE(cache_card_picture(d.path, "DATA:image/png;base64,AA=="));
  // Ordinary links are only trimmed; both caching and reading pass them through.
  EXPECT_EQ(cache_card_picture(d.path, " https://x.org/a.png "), "https://x.org/a.png");
  EXPECT_EQ(read_card_picture(d.path, " https://x.org/a.png "), "https://x.org/a.png");

  // Names that are not our own hashes never become paths; unsafe media types never reach a URL.
  EXPECT_FALSE(read_card_picture(d.path, "cache:../../etc/passwd:image/png"));
  EXPECT_FALSE(read_card_picture(d.path, "cache:" + one->substr(6, 64) + ":text/html"));
  EXPECT_FALSE(read_card_picture(d.path, "cache:" + one->substr(6, 64)));
  std::filesystem::remove_all(d.path / "card-pictures");
  EXPECT_FALSE(read_card_picture(d.path, *one));
}

TEST(PictureGc, CountsRemovesAndProtects) {
  TempDir d;
  Db db = memory_db();
  // With no picture directory the collection succeeds with zero counts and does not create it.
  auto none = collect_picture_garbage(db, d.path, false, 600);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->scanned, 0u);
  EXPECT_FALSE(std::filesystem::exists(d.path / "card-pictures"));

  const auto dir = d.path / "card-pictures";
  const std::string kept(64, 'a');
  put_file(dir / kept, 5, 10000);
  put_file(dir / "f1", 10, 10000);
  put_file(dir / "f2", 20, 10000);
  put_file(dir / "f3", 30, 10000);
  // Well under the limit: a second may tick between writing it and the collection.
  put_file(dir / "young", 7, 590);
  // An age equal to the limit is already old enough; only files younger than 600 seconds are
  // skipped.
  put_file(dir / "edge", 8, 600);
  std::filesystem::create_directories(dir / "sub");
  ASSERT_TRUE(db_exec(db, "INSERT INTO profiles(pubkey, updated_at, picture) VALUES ('p', 'x', ?1)",
                      "cache:" + kept + ":image/png"));
  auto dry = collect_picture_garbage(db, d.path, true, 600);
  ASSERT_TRUE(dry);
  // Six files are scanned and the subdirectory is not counted. One is referenced and one is young,
  // so four go: 10 + 20 + 30 + 8 = 68 bytes. The dry run reports these numbers but deletes
  // nothing.
  EXPECT_EQ(dry->scanned, 6u);
  EXPECT_EQ(dry->kept, 1u);
  EXPECT_EQ(dry->skipped_young, 1u);
  EXPECT_EQ(dry->removed, 4u);
  EXPECT_EQ(dry->bytes_freed, 68u);
  EXPECT_TRUE(std::filesystem::exists(dir / "f1"));
  auto real = collect_picture_garbage(db, d.path, false, 600);
  EXPECT_EQ(real->removed, 4u);
  EXPECT_FALSE(std::filesystem::exists(dir / "edge"));
  EXPECT_TRUE(std::filesystem::exists(dir / "young"));
  EXPECT_TRUE(std::filesystem::exists(dir / "sub"));
  EXPECT_EQ(dump_compact(to_json(*real)),
            R"({"scanned":6,"kept":1,"removed":4,"bytesFreed":68,"skippedYoung":1,"errors":[],"dryRun":false})");
}

TEST(PictureGc, AutoRunsOncePerDay) {
  TempDir d;
  Db db = memory_db();
  EXPECT_TRUE(run_pictures_gc(db, d.path));
  EXPECT_FALSE(run_pictures_gc(db, d.path));
  EXPECT_TRUE(meta_get(db, "pictures_gc_report"));
  // A stored time that cannot be read does not block the collector: it runs again.
  ASSERT_TRUE(meta_set(db, "pictures_gc_at", "вчера"));
  EXPECT_TRUE(run_pictures_gc(db, d.path));
}
