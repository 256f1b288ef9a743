// Kills and failures of twctl at chosen renames (a preloaded shim, tests/tools/crash_shim.c):
// the pack must open with every listed file byte-exact afterwards, the chunk collector must keep
// every listed chunk, and what a kill or a failure leaves must go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "db/meta.hpp"
#include "db/open.hpp"
#include "files/chunks.hpp"
#include "files/gc.hpp"
#include "files/pack_files.hpp"
#include "files/rotate.hpp"
#include "keystore/keystore.hpp"
#include "pack/ops.hpp"
#include "util/fs.hpp"
#include "../support/temp_dir.hpp"

extern char** environ;

using namespace tw;
namespace fsys = std::filesystem;

namespace {

constexpr const char* kCrashPassword = "crash-pw";
constexpr int kKilled = 137;

Secret32 crash_secret() {
  uint8_t raw[32];
  for (int i = 0; i < 32; ++i) raw[i] = static_cast<uint8_t>(0x40 + i);
  return Secret32(raw);
}

std::string bytes_pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7 + seed) & 0xff);
  return s;
}

std::string binary_dir() {
  const char* b = std::getenv("TW_BINARY_DIR");
  return b ? b : TW_BINARY_DIR;
}

// LD_PRELOAD for the shim; under AddressSanitizer its runtime (the one this test runs with) first.
std::string preload() {
  std::string asan;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    auto at = line.find('/');
    if (at != std::string::npos && line.find("libasan.so", at) != std::string::npos) {
      asan = line.substr(at);
      break;
    }
  }
  const std::string shim = binary_dir() + "/libtw_crash_shim.so";
  return asan.empty() ? shim : asan + ":" + shim;
}

struct ChildRun {
  int code = -1;
  std::string err;
};

// twctl with the arguments on `data`, the shim armed with `spec` (none when empty).
ChildRun twctl(const fsys::path& data, std::vector<std::string> args, const std::string& spec) {
  args.insert(args.end(), {"--data-dir", data.string()});
  const std::string bin = binary_dir() + "/twctl";
  const fsys::path err_path = data.parent_path() / "stderr.txt";
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    if (kv.rfind("LD_PRELOAD=", 0) != 0 && kv.rfind("TW_CRASH_SHIM=", 0) != 0) envs.push_back(kv);
  }
  if (!spec.empty()) {
    envs.push_back("LD_PRELOAD=" + preload());
    envs.push_back("TW_CRASH_SHIM=" + spec);
  }
  std::vector<char*> argv{const_cast<char*>(bin.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open("/dev/null", O_WRONLY);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ChildRun r;
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid)
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream in(err_path);
  r.err.assign(std::istreambuf_iterator<char>(in), {});
  return r;
}

Db open_node_db(const fsys::path& data) {
  auto db = db_open(data / kDbFileName);
  EXPECT_TRUE(db) << db.error();
  EXPECT_TRUE(migrate_schema(*db));
  return std::move(*db);
}

std::set<std::string> chunk_names(const fsys::path& data) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fsys::directory_iterator(chunk_cache_dir(data), ec)) out.insert(e.path().filename().string());
  return out;
}

// A data directory with a keystore, a pack and two files (one of two chunks), kept as the
// starting point of every run; `files` maps each file name to its bytes.
struct CrashNode {
  twtest::TempDir tmp{"tw-pack-crash"};
  Secret32 id = crash_secret();
  std::map<std::string, std::string> files{{"cv.pdf", bytes_pattern(300000, 1)}, {"note.txt", "заметка"}};
  std::string added = bytes_pattern(70000, 2);  // the file of file-add
  fsys::path base() const { return tmp.path / "base"; }
  fsys::path input(const std::string& name) const { return tmp.path / "in" / name; }

  CrashNode() {
    fsys::create_directories(base());
    fsys::create_directories(tmp.path / "in");
    KdfParams kdf = kdf_params_default();
    kdf.m = 8;
    kdf.t = 1;
    auto created = keystore_create(base(), id, kCrashPassword, "crash", kdf);
    EXPECT_TRUE(created) << created.error();
    Db db = open_node_db(base());
    EXPECT_TRUE(save_pack(db, base(), id, {{"summary", "о себе"}}));
    for (const auto& [name, bytes] : files) {
      std::ofstream(input(name), std::ios::binary) << bytes;
      auto e = add_pack_file(db, base(), id, input(name), std::nullopt, std::nullopt, FileLimits{}, "file");
      EXPECT_TRUE(e) << e.error();
    }
    std::ofstream(input("added.bin"), std::ios::binary) << added;
  }

  // A fresh copy of the starting point.
  fsys::path copy(const std::string& name) const {
    const fsys::path to = tmp.path / name;
    fsys::remove_all(to);
    fsys::copy(base(), to, fsys::copy_options::recursive);
    return to;
  }

  // The pack opens, every listed file is byte-exact before and after a collection that takes
  // every unlisted chunk at once, and every file of the start is still listed.
  void expect_whole(const fsys::path& data, const std::string& step) {
    SCOPED_TRACE(step);
    auto sections = load_pack_sections(data, id);
    ASSERT_TRUE(sections) << sections.error();
    ASSERT_EQ(pack_section_list(*sections).front().content, "о себе");
    auto index = load_file_index(data, id);
    ASSERT_TRUE(index) << index.error();
    auto check_files = [&] {
      std::set<std::string> names;
      for (const auto& e : index->files) {
        names.insert(e.name);
        auto plain = assemble_pack_file(data, e);
        ASSERT_TRUE(plain) << e.name << ": " << plain.error();
        const std::string& want = e.name == "added.bin" ? added : files.at(e.name);
        EXPECT_TRUE(std::string(plain->begin(), plain->end()) == want) << e.name;
      }
      for (const auto& [name, bytes] : files) EXPECT_TRUE(names.count(name)) << name;
    };
    check_files();
    Db db = open_node_db(data);
    ChunkGcReport gc = collect_chunk_garbage(db, data, false, 0);
    EXPECT_FALSE(gc.skipped_reason) << *gc.skipped_reason;
    EXPECT_EQ(gc.missing, 0u);
    check_files();
  }

  // Kills the command at every rename in turn (`when` "after" or "before" it) until it runs to
  // its end, checking the data directory after each kill.
  void kill_at_every_rename(const std::vector<std::string>& args, const std::string& when) {
    for (int n = 1;; ++n) {
      ASSERT_LT(n, 40) << "the command never finished";
      const fsys::path data = copy("run");
      const std::string spec = "rename:*:" + std::to_string(n) + ":" + when;
      ChildRun r = twctl(data, args, spec);
      ASSERT_TRUE(r.code == 0 || r.code == kKilled) << spec << ": " << r.code << " " << r.err;
      expect_whole(data, args[0] + " " + spec);
      if (r.code == 0) {
        EXPECT_GT(n, 2);  // the shim saw the pack files' renames
        return;
      }
    }
  }
};

}  // namespace

TEST(PackCrash, KilledRotationKeepsPackAndChunks) {
  CrashNode node;
  const std::vector<std::string> pw{"--password", kCrashPassword};
  auto with = [&](std::vector<std::string> a) {
    a.insert(a.end(), pw.begin(), pw.end());
    return a;
  };
  for (const char* when : {"after", "before"}) {
    node.kill_at_every_rename(with({"pack-rotate"}), when);  // files, then every section key
    node.kill_at_every_rename(with({"pack-rotate", "--scope", "summary"}), when);
  }
}

TEST(PackCrash, KilledFileAddKeepsPackAndChunks) {
  CrashNode node;
  for (const char* when : {"after", "before"})
    node.kill_at_every_rename({"file-add", "--password", kCrashPassword, "--path", node.input("added.bin").string()},
                              when);
}

// A failed addition (a full disk at a chunk, at the key file or at the pack file) removes the
// chunks it sealed and leaves the pack as it was.
TEST(PackCrash, FailedFileAddLeavesNoChunks) {
  CrashNode node;
  node.added = bytes_pattern(3 * 262144 + 5, 3);  // four chunks
  std::ofstream(node.input("added.bin"), std::ios::binary) << node.added;
  const std::set<std::string> before = chunk_names(node.base());
  for (const char* spec : {"any:*:2:fail", "rename:pack.keys.json:1:fail", "rename:pack.enc.json:1:fail"}) {
    SCOPED_TRACE(spec);
    const fsys::path data = node.copy("run");
    ChildRun r = twctl(data, {"file-add", "--password", kCrashPassword, "--path", node.input("added.bin").string()}, spec);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(chunk_names(data), before);
    node.expect_whole(data, spec);
  }
}

// Temp files of the data directory's own files that a kill left are removed at the next open
// once older than the run; nothing else is.
TEST(PackCrash, StaleTempFilesGoAtNextOpen) {
  CrashNode node;
  const fsys::path data = node.copy("run");
  ChildRun killed = twctl(data, {"pack-set", "--password", kCrashPassword, "--summary", "новое"}, "rename:*:1:before");
  ASSERT_EQ(killed.code, kKilled) << killed.err;
  std::string left;
  for (const auto& e : fsys::directory_iterator(data))
    if (e.path().filename().string().rfind(".pack.keys.json.tmp-", 0) == 0) left = e.path().filename().string();
  ASSERT_FALSE(left.empty()) << "the kill left no temp file";

  struct Planted {
    std::string name;
    char kind;  // f: file, d: folder, l: symbolic link
    bool old;
    bool removed;
  };
  const Planted planted[] = {
      {left, 'f', true, true},
      {".pow-cache.json.tmp-0a1b2c3d", 'f', true, true},
      {".pack.enc.json.tmp-ff", 'f', false, false},      // young: may be another program's
      {".notes.txt.tmp-12", 'f', true, false},           // not a file of ours
      {".pack.enc.json.tmp-xyz", 'f', true, false},      // not our naming
      {"pack.enc.json.tmp-12", 'f', true, false},        // no leading dot
      {".pack.keys.json.tmp-cd", 'd', true, false},
      {".pack.enc.json.tmp-ab", 'l', true, false},
  };
  for (const auto& p : planted) {
    const fsys::path at = data / p.name;
    if (p.kind == 'f' && p.name != left) std::ofstream(at) << "x";
    if (p.kind == 'd') fsys::create_directory(at);
    if (p.kind == 'l') fsys::create_symlink(data / "pack.enc.json", at);
    if (p.old) {
      timespec times[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, at.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p.name;
    }
  }
  ChildRun status = twctl(data, {"pack-status"}, "");
  ASSERT_EQ(status.code, 0) << status.err;
  for (const auto& p : planted) {
    struct stat st {};
    EXPECT_EQ(::lstat((data / p.name).c_str(), &st) != 0, p.removed) << p.name;
  }
  EXPECT_TRUE(fsys::exists(data / "pack.enc.json"));
  node.expect_whole(data, "after the open");
}

// A pack written before key files could hold a rotation's old keys (tests/data/old-pack, identity
// secret 32 bytes of 7) opens, rotates and opens again.
TEST(PackCrash, PackOfTheOldLayoutOpensAndRotates) {
  twtest::TempDir tmp{"tw-old-pack"};
  const fsys::path data = tmp.path / "data";
  fsys::copy(fsys::path(TW_SOURCE_DIR) / "tests/data/old-pack", data, fsys::copy_options::recursive);
  uint8_t raw[32];
  std::fill(raw, raw + 32, 7);
  const Secret32 id(raw);
  std::string old_txt;
  for (int i = 0; i < 250; ++i) old_txt += static_cast<char>('a' + i % 26);
  Db db = open_node_db(data);
  auto expect_open = [&](const char* step) {
    SCOPED_TRACE(step);
    auto sections = load_pack_sections(data, id);
    ASSERT_TRUE(sections) << sections.error();
    auto list = pack_section_list(*sections);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].content, "Старый пакет");
    EXPECT_EQ(list[1].content, "Опыт");
    auto index = load_file_index(data, id);
    ASSERT_TRUE(index && index->files.size() == 1);
    auto plain = assemble_pack_file(data, index->files[0]);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(std::string(plain->begin(), plain->end()), old_txt);
  };
  expect_open("as stored");
  const std::string pack_id = read_pack_file(data)->id;
  auto rotated = rotate_pack(db, data, id, all_section_ids(), true);
  ASSERT_TRUE(rotated) << rotated.error();
  EXPECT_EQ(rotated->rotated_sections, (std::vector<std::string>{"summary", "experience", "files"}));
  expect_open("rotated");
  EXPECT_EQ(read_pack_file(data)->id, pack_id);
  EXPECT_TRUE(open_pack_keys_text(*read_file(data / kPackKeysFileName), id)->previous.empty());
  ChunkGcReport gc = collect_chunk_garbage(db, data, false, 0);
  EXPECT_EQ(gc.kept, 3u);
  EXPECT_EQ(gc.removed, 0u);  // the rotation took the chunks of the old file key itself
  EXPECT_EQ(gc.missing, 0u);
  expect_open("collected");
}
