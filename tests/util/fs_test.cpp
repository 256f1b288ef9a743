// Cache files written in two steps: begun, then finished or dropped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/foreign_dir.hpp"
#include "../support/temp_dir.hpp"
#include "util/fs.hpp"

using namespace tw;
namespace fsys = std::filesystem;

namespace {
std::vector<std::string> names_in(const fsys::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fsys::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace

TEST(PendingCacheFile, FinishedPlacedDroppedOrFailedLeavesNoTemp) {
  twtest::TempDir d("tw-pending");
  const std::string bytes(300000, 'x');
  {
    auto kept = begin_cache_file(d.path / "kept", bytes);
    auto dropped = begin_cache_file(d.path / "dropped", bytes);
    ASSERT_TRUE(kept && dropped);
    EXPECT_FALSE(fsys::exists(d.path / "kept"));  // not in place before it is finished
    ASSERT_TRUE(kept->finish());
    // A second finish has nothing left to place.
    EXPECT_EQ(kept->finish().error(), (d.path / "kept").string() + ": " + errno_text(EBADF));
  }
  EXPECT_EQ(names_in(d.path), std::vector<std::string>{"kept"});
  EXPECT_EQ(*read_file(d.path / "kept"), bytes);
  struct stat st {};
  ASSERT_EQ(::stat((d.path / "kept").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A rename that fails (a folder holds the name) names the target and removes the temp file.
  fsys::create_directories(d.path / "busy" / "inner");
  auto busy = begin_cache_file(d.path / "busy", bytes);
  ASSERT_TRUE(busy);
  auto done = busy->finish();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().rfind((d.path / "busy").string() + ": ", 0), 0u) << done.error();
  EXPECT_EQ(names_in(d.path), (std::vector<std::string>{"busy", "kept"}));

  // A folder that is a symbolic link is refused before anything is written.
  fsys::create_directory_symlink(d.path / "busy", d.path / "link");
  auto linked = begin_cache_file(d.path / "link" / "f", bytes);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), (d.path / "link" / "f").string() + ": каталог " + (d.path / "link").string() + ": " +
                                kLinkRefused);
  EXPECT_EQ(names_in(d.path / "busy"), std::vector<std::string>{"inner"});
}

// Every way a pending file can be made ends alike: placed 0600 with its bytes, a file or a
// symbolic link at its name replaced (the link's target untouched), a folder at its name the
// rename's error, and no temp file left. Made as the system allows, the file has no name in
// the folder until it is finished.
TEST(PendingCacheFile, EveryWayPlacesReplacesAndLeavesNoTemp) {
  using fs_testing::CacheFileWay;
  struct Restore {
    ~Restore() { fs_testing::force_cache_file_way(CacheFileWay::system); }
  } restore;
  for (CacheFileWay way : {CacheFileWay::system, CacheFileWay::named, CacheFileWay::unlinkable}) {
    SCOPED_TRACE(static_cast<int>(way));
    fs_testing::force_cache_file_way(way);
    twtest::TempDir d("tw-pending-way");
    const std::string bytes(300000, 'y');
    ASSERT_TRUE(write_file_atomic(d.path / "old", "old"));
    ASSERT_TRUE(write_file_atomic(d.path / "outside", "outside"));
    fsys::create_symlink(d.path / "outside", d.path / "link");
    fsys::create_directories(d.path / "busy" / "inner");
    const std::vector<std::string> before{"busy", "link", "old", "outside"};
    for (const char* name : {"new", "old", "link"}) {
      SCOPED_TRACE(name);
      auto f = begin_cache_file(d.path / name, bytes);
      ASSERT_TRUE(f) << f.error();
      if (way == CacheFileWay::system && std::string(name) == "new") {
        EXPECT_EQ(names_in(d.path), before);
      }
      ASSERT_TRUE(f->finish());
      auto back = read_cache_file(d.path / name, 1u << 20);
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ(*back, bytes);
      struct stat st {};
      ASSERT_EQ(::lstat((d.path / name).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(*read_file(d.path / "outside"), "outside");
    {
      auto dropped = begin_cache_file(d.path / "dropped", bytes);
      ASSERT_TRUE(dropped);
    }
    auto busy = begin_cache_file(d.path / "busy", bytes);
    ASSERT_TRUE(busy);
    auto done = busy->finish();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), (d.path / "busy").string() + ": " + errno_text(EISDIR));
    EXPECT_EQ(names_in(d.path), (std::vector<std::string>{"busy", "link", "new", "old", "outside"}));
    EXPECT_EQ(names_in(d.path / "busy"), std::vector<std::string>{"inner"});
  }
}

// A data directory is refused when another user owns it (that user could plant links where
// our files go), and narrowed when it is ours; a file in its place is no directory.
TEST(PrivateDir, OtherOwnerRefusedOwnNarrowed) {
  twtest::TempDir d;
  std::vector<std::string> warnings;
  std::string why;
  const auto found = twtest::foreign_dir(d.path / "foreign", why);
  if (!found) GTEST_SKIP() << why;
  const fsys::path foreign = *found;
  if (foreign == d.path / "foreign") {
    ASSERT_EQ(::chmod(foreign.c_str(), 0777), 0);  // one to narrow, were it ours
  }
  struct stat before {};
  ASSERT_EQ(::stat(foreign.c_str(), &before), 0);
  auto refused = tw::create_private_dir(foreign, warnings);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("каталог " + foreign.string() + ": принадлежит другому пользователю (uid " +
                                          std::to_string(before.st_uid) + ")"))
      << refused.error();
  struct stat after {};
  ASSERT_EQ(::stat(foreign.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);

  const fsys::path own = d.path / "own";
  fsys::create_directory(own);
  ASSERT_EQ(::chmod(own.c_str(), 0775), 0);
  ASSERT_TRUE(tw::create_private_dir(own, warnings));
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(fsys::status(own).permissions(), fsys::perms::owner_all);

  const fsys::path file = d.path / "file";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  auto not_dir = tw::create_private_dir(file, warnings);
  ASSERT_FALSE(not_dir);
  EXPECT_TRUE(not_dir.error().starts_with("каталог " + file.string() + ": ")) << not_dir.error();
}
