// Symbolic links planted in the cache folders ("card-pictures", "pack-files"): never written,
// read or cleaned through.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "../support/temp_dir.hpp"
#include "cards/pictures.hpp"
#include "db/meta.hpp"
#include "db/open.hpp"
#include "files/chunks.hpp"
#include "exchange/granted_fetch.hpp"
#include "files/gc.hpp"
#include "util/encoding.hpp"
#include "util/fs.hpp"

using namespace tw;
namespace fsys = std::filesystem;

namespace {

const std::string kBytes = "picture or chunk bytes";

std::string sha256_of(const std::string& s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return hex_encode(ByteView(md, sizeof md));
}

std::string data_url() { return "data:image/png;base64," + base64_encode(as_bytes(kBytes)); }

struct LinkNode {
  twtest::TempDir d{"tw-links"};
  fsys::path data = d.path / "data";
  fsys::path victim = d.path / "victim";
  Db db = std::move(*db_open(":memory:"));
  LinkNode() {
    fsys::create_directories(data);
    fsys::create_directories(victim);
    std::ofstream(victim / "keep") << "keep";
    EXPECT_TRUE(migrate_schema(db));
    EXPECT_TRUE(meta_set(db, "pack_chunks", R"({"chunks":[]})"));
  }
  std::vector<std::string> victim_files() const {
    std::vector<std::string> out;
    for (const auto& e : fsys::directory_iterator(victim)) out.push_back(e.path().filename().string());
    return out;
  }
};

// One cache: its folder and how a write into it is made.
struct CacheKind {
  const char* folder;
  std::function<bool(LinkNode&)> write;  // true when the write reported success
};

const CacheKind kCaches[] = {
    {kCardPicturesDir, [](LinkNode& n) { return cache_card_picture(n.data, data_url()).has_value(); }},
    {"pack-files", [](LinkNode& n) { return verify_and_cache_chunk(chunk_cache_dir(n.data), sha256_of(kBytes), kBytes).ok(); }},
};

}  // namespace

TEST(CacheLinks, FolderLinkIsRefusedNotWrittenOrCleanedThrough) {
  for (const CacheKind& c : kCaches) {
    LinkNode n;
    fsys::create_directory_symlink(n.victim, n.data / c.folder);
    EXPECT_FALSE(c.write(n)) << c.folder;
    EXPECT_EQ(n.victim_files(), std::vector<std::string>{"keep"}) << c.folder;
    // The clean-ups skip the folder: nothing behind the link is removed.
    auto pictures = collect_picture_garbage(n.db, n.data, false, 0);
    ASSERT_TRUE(pictures);
    (void)collect_chunk_garbage(n.db, n.data, false, 0);
    EXPECT_EQ(n.victim_files(), std::vector<std::string>{"keep"}) << c.folder;
    EXPECT_TRUE(fsys::is_symlink(n.data / c.folder));
  }
  // A picture behind a linked folder is not shown.
  LinkNode n;
  fsys::create_directory_symlink(n.victim, n.data / kCardPicturesDir);
  std::ofstream(n.victim / sha256_of(kBytes)) << kBytes;
  EXPECT_FALSE(read_card_picture(n.data, "cache:" + sha256_of(kBytes) + ":image/png"));
}

TEST(CacheLinks, FileLinkIsReplacedNotFollowed) {
  for (const CacheKind& c : kCaches) {
    LinkNode n;
    const fsys::path file = n.data / c.folder / sha256_of(kBytes);
    fsys::create_directories(file.parent_path());
    fsys::create_symlink(n.victim / "keep", file);
    EXPECT_TRUE(c.write(n)) << c.folder;
    EXPECT_EQ(*read_file(n.victim / "keep"), "keep") << c.folder;
    EXPECT_FALSE(fsys::is_symlink(file)) << c.folder;
    EXPECT_EQ(*read_file(file), kBytes) << c.folder;
  }
  // A picture name that is a link to another file is not read through.
  LinkNode n;
  const fsys::path link = n.data / kCardPicturesDir / sha256_of(kBytes);
  fsys::create_directories(link.parent_path());
  fsys::create_symlink(n.victim / "keep", link);
  EXPECT_FALSE(read_card_picture(n.data, "cache:" + sha256_of(kBytes) + ":image/png"));
}
