// Kills and failures of twctl at chosen renames (a preloaded shim, tests/tools/crash_shim.c):
// the pack must open with every listed file byte-exact afterwards, the chunk collector must keep
// every listed chunk, and what a kill or a failure leaves must go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>

#include "../support/crash_shim.hpp"
#include "db/meta.hpp"
#include "exchange/access_requests.hpp"
#include "exchange/approval.hpp"
#include "exchange/grant_journal.hpp"
#include "files/file_index.hpp"
#include "db/open.hpp"
#include "files/chunks.hpp"
#include "files/gc.hpp"
#include "files/pack_files.hpp"
#include "files/rotate.hpp"
#include "keystore/keystore.hpp"
#include "pack/ops.hpp"
#include "relay/relays.hpp"
#include "util/fs.hpp"
#include "util/time.hpp"
#include "commands/watcher.hpp"
#include "../commands/node_fixture.hpp"
#include "../support/peer_process.hpp"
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


struct ChildRun {
  int code = -1;
  std::string err;
  std::string out;
};

// A twctl run under way. With `watch`, the shim's lines come through `events` and a pause ends
// when `let_go` closes `release`.
struct Started {
  pid_t pid = -1;
  int events = -1;
  int release = -1;
  fsys::path err_path, out_path;

  // The shim's next line ("paused", "busy"), or "" once the program has ended.
  std::string next_event() {
    std::string line;
    for (char c;;) {
      pollfd p{events, POLLIN, 0};
      // A guard against a hang, not a timed assertion: every awaited line comes at once.
      if (::poll(&p, 1, 300000) != 1) {
        ADD_FAILURE() << "no word from twctl " << pid;
        return line;
      }
      ssize_t n = ::read(events, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') return line;
      line += c;
    }
  }
  // The end of the release pipe lets a pause go (no write: the program may have ended).
  void let_go() {
    if (release >= 0) ::close(release);
    release = -1;
  }
  ChildRun finish() {
    let_go();
    ChildRun r;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid)
      r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (events >= 0) ::close(events);
    events = -1;
    std::ifstream in(err_path);
    r.err.assign(std::istreambuf_iterator<char>(in), {});
    std::ifstream out(out_path);
    r.out.assign(std::istreambuf_iterator<char>(out), {});
    return r;
  }
};

// twctl with the arguments on `data`, the shim armed with `spec` (none when empty); with `watch`
// the shim is preloaded and reports on a pipe (`tag` names the run's stderr file).
Started start_twctl(const fsys::path& data, std::vector<std::string> args, const std::string& spec, bool watch,
                    const std::string& tag = "stderr") {
  args.insert(args.end(), {"--data-dir", data.string()});
  const std::string bin = twtest::built_dir() + "/twctl";
  Started run;
  run.err_path = data.parent_path() / (tag + ".txt");
  run.out_path = data.parent_path() / (tag + ".out");
  std::vector<std::string> envs = twtest::environment_without_shim();
  constexpr int kEventFd = 20, kReleaseFd = 21;
  int ev[2] = {-1, -1}, rel[2] = {-1, -1};
  if (watch) {
    EXPECT_EQ(::pipe2(ev, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(rel, O_CLOEXEC), 0);
    envs.push_back("TW_CRASH_EVENT_FD=" + std::to_string(kEventFd));
    envs.push_back("TW_CRASH_RELEASE_FD=" + std::to_string(kReleaseFd));
  }
  if (!spec.empty() || watch) envs.push_back("LD_PRELOAD=" + twtest::crash_shim_preload());
  if (!spec.empty()) envs.push_back("TW_CRASH_SHIM=" + spec);
  args.insert(args.begin(), bin);
  std::vector<char*> argv = twtest::exec_array(args);
  std::vector<char*> envp = twtest::exec_array(envs);
  run.pid = ::fork();
  if (run.pid == 0) {
    const int out = ::open(run.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(run.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    if (watch && (::dup2(ev[1], kEventFd) < 0 || ::dup2(rel[0], kReleaseFd) < 0)) ::_exit(127);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  if (watch) {
    ::close(ev[1]);
    ::close(rel[0]);
    run.events = ev[0];
    run.release = rel[1];
  }
  return run;
}

ChildRun twctl(const fsys::path& data, std::vector<std::string> args, const std::string& spec) {
  return start_twctl(data, std::move(args), spec, false).finish();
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
  std::string second = bytes_pattern(300001, 4);  // a second program's file-add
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
    std::ofstream(input("second.bin"), std::ios::binary) << second;
  }

  // A fresh copy of the starting point.
  fsys::path copy(const std::string& name) const {
    const fsys::path to = tmp.path / name;
    fsys::remove_all(to);
    fsys::copy(base(), to, fsys::copy_options::recursive);
    return to;
  }

  // The pack opens with `summary`, every listed file is byte-exact before and after a
  // collection that takes every unlisted chunk at once, and the files listed are `names` (by
  // default: at least every file of the start).
  void expect_whole(const fsys::path& data, const std::string& step, const std::string& summary = "о себе",
                    const std::optional<std::set<std::string>>& names = std::nullopt) {
    SCOPED_TRACE(step);
    auto sections = load_pack_sections(data, id);
    ASSERT_TRUE(sections) << sections.error();
    ASSERT_EQ(pack_section_list(*sections).front().content, summary);
    auto index = load_file_index(data, id);
    ASSERT_TRUE(index) << index.error();
    auto check_files = [&] {
      std::set<std::string> listed;
      for (const auto& e : index->files) {
        listed.insert(e.name);
        auto plain = assemble_pack_file(data, e);
        ASSERT_TRUE(plain) << e.name << ": " << plain.error();
        const std::string& want = e.name == "added.bin" ? added : e.name == "second.bin" ? second : files.at(e.name);
        EXPECT_TRUE(std::string(plain->begin(), plain->end()) == want) << e.name;
      }
      if (names) {
        EXPECT_EQ(listed, *names);
      } else {
        for (const auto& [name, bytes] : files) EXPECT_TRUE(listed.count(name)) << name;
      }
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

// Two programs on one data directory: the first paused at a step (`pause`, a shim spec), the
// second run beside it to its end or until it waits for the first, then the first let go.
struct RaceRun {
  std::string first_event;   // "paused", or "" when the first ended before the step
  std::string second_event;  // "busy" when the second waited for the first, "" when it just ran
  ChildRun first, second;
};

RaceRun race(const fsys::path& data, const std::vector<std::string>& first, const std::string& pause,
             const std::vector<std::string>& second) {
  RaceRun r;
  Started a = start_twctl(data, first, pause, true, "first");
  r.first_event = a.next_event();
  Started b = start_twctl(data, second, "", true, "second");
  r.second_event = b.next_event();
  a.let_go();
  r.first = a.finish();
  r.second = b.finish();
  EXPECT_EQ(r.first.code, 0) << first[0] << ": " << r.first.err;
  EXPECT_EQ(r.second.code, 0) << second[0] << ": " << r.second.err;
  return r;
}

std::vector<std::string> with_password(std::vector<std::string> args) {
  args.insert(args.end(), {"--password", kCrashPassword});
  return args;
}

std::string file_id_of(const CrashNode& node, const fsys::path& data, const std::string& name) {
  auto index = load_file_index(data, node.id);
  if (index)
    for (const auto& e : index->files)
      if (e.name == name) return e.id;
  ADD_FAILURE() << name << " is not listed";
  return "";
}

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

// A rotation killed at any of its renames, before or after it, then a pack-set; or a rotation
// whose write fails: an issued grant is "active" exactly while its employer still opens the
// pack with it. Whoever takes the pack next finishes the withdrawal when the pack file was
// replaced, and keeps the grants when it was not.
TEST(PackCrash, CutRotationLeavesNoDeadGrantActive) {
  CrashNode node;
  const KeyPair candidate = *KeyPair::from_secret(node.id.data());
  uint8_t raw[32];
  std::fill(raw, raw + 32, uint8_t{0x5a});
  const KeyPair employer = *KeyPair::from_secret(raw);
  GrantPayload grant;
  {
    Db db = open_node_db(node.base());
    auto built = build_grant(node.base(), candidate, pubkey_hex(employer), pack_manifest_from_file(node.base())->id,
                             {"summary", "files"}, 3600, std::nullopt);
    ASSERT_TRUE(built) << built.error();
    grant = built->payload;
    ASSERT_TRUE(upsert_grant(db, grant, "issued", "active"));
  }
  // The grant's state against what the employer opens now.
  auto expect_true_state = [&](const fsys::path& data, const std::string& step) {
    SCOPED_TRACE(step);
    Db db = open_node_db(data);
    auto st = db.prepare("SELECT state FROM grants WHERE id = ?1");
    const bool row = st && *st->bind(1, grant.id).step();
    EXPECT_TRUE(row);
    const std::string state = row ? *column_text(*st, 0) : "<none>";
    auto opened = open_grant_sections(data, employer, grant, data / kPackFileName);
    EXPECT_EQ(state, opened ? "active" : "revoked") << (opened ? "opens" : opened.error());
    EXPECT_FALSE(meta_get(db, kPackRotationPendingKey)) << "the rotation's mark stayed";
    return static_cast<bool>(opened);
  };
  for (const auto& rotate : {with_password({"pack-rotate", "--scope", "summary"}), with_password({"pack-rotate"})}) {
    std::set<bool> seen;
    for (const char* when : {"after", "before"})
      for (int n = 1;; ++n) {
        ASSERT_LT(n, 40) << "the rotation never finished";
        const fsys::path data = node.copy("run");
        const std::string spec = "rename:*:" + std::to_string(n) + ":" + when;
        const std::string step = (rotate.size() > 3 ? "pack-rotate --scope summary " : "pack-rotate ") + spec;
        ChildRun r = twctl(data, rotate, spec);
        ASSERT_TRUE(r.code == 0 || r.code == kKilled) << step << ": " << r.code << " " << r.err;
        ChildRun set = twctl(data, with_password({"pack-set", "--experience", "опыт"}), "");
        ASSERT_EQ(set.code, 0) << step << ": " << set.err;
        seen.insert(expect_true_state(data, step));
        if (r.code == 0) break;
      }
    EXPECT_EQ(seen, (std::set<bool>{false, true})) << "cut both before and after the keys changed";
  }
  // A write that fails ends the rotation with its error, settled at once.
  for (const char* spec : {"rename:pack.keys.json:1:fail", "rename:pack.enc.json:1:fail", "rename:pack.keys.json:2:fail"}) {
    const fsys::path data = node.copy("run");
    ChildRun r = twctl(data, with_password({"pack-rotate", "--scope", "summary"}), spec);
    EXPECT_EQ(r.code, 1) << spec << ": " << r.err;
    const bool opens = expect_true_state(data, spec);
    EXPECT_EQ(opens, std::string(spec) != "rename:pack.keys.json:2:fail") << spec;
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
    EXPECT_NE(r.err.find("нет места на диске (No space left on device, os error 28)"), std::string::npos) << r.err;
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

// A change of the pack in one program while another changes it too: each change is kept (or
// waits for the other), never reported done and then lost, and no file either touched is
// broken. The first program is paused at the write of the pack file, or, for the removal, after
// the pack is saved and before the collector's reference row is.
TEST(PackRace, ChangesOfTwoProgramsAreBothKept) {
  CrashNode node;
  const std::string add_pause = "rename:pack.enc.json:1:pause";
  const std::string note_id = file_id_of(node, node.base(), "note.txt");
  const auto add = [&](const char* file) { return with_password({"file-add", "--path", node.input(file).string()}); };
  struct Case {
    const char* name;
    std::vector<std::string> first;
    std::string pause;
    std::vector<std::string> second;
    std::string summary;
    std::set<std::string> names;
  };
  const Case cases[] = {
      {"file-add beside file-add", add("added.bin"), add_pause, add("second.bin"), "о себе",
       {"cv.pdf", "note.txt", "added.bin", "second.bin"}},
      {"file-add beside pack-rotate --files", add("added.bin"), add_pause, with_password({"pack-rotate", "--files"}),
       "о себе", {"cv.pdf", "note.txt", "added.bin"}},
      {"file-add beside file-remove", add("added.bin"), add_pause, with_password({"file-remove", "--file", note_id}),
       "о себе", {"cv.pdf", "added.bin"}},
      {"file-add beside pack-set", add("added.bin"), add_pause, with_password({"pack-set", "--summary", "S1"}), "S1",
       {"cv.pdf", "note.txt", "added.bin"}},
      {"file-remove beside file-add", with_password({"file-remove", "--file", note_id}),
       "rename:pack.enc.json:2:pause-after", add("second.bin"), "о себе", {"cv.pdf", "second.bin"}},
      {"pack-rotate beside pack-rotate", with_password({"pack-rotate", "--files"}),
       "rename:pack.keys.json:2:pause-after", with_password({"pack-rotate", "--files"}), "о себе",
       {"cv.pdf", "note.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fsys::path data = node.copy("run");
    RaceRun r = race(data, c.first, c.pause, c.second);
    EXPECT_EQ(r.first_event, "paused");
    EXPECT_EQ(r.second_event, "busy");  // the second waited for the first to finish
    node.expect_whole(data, c.name, c.summary, c.names);
  }
}

// An upload sends without holding the pack; a rotation or an addition by another program
// meanwhile stays, and the upload records its results only for chunks the pack still lists: a
// file whose chunks it did not send stays "local".
TEST(PackRace, UploadKeepsWhatAnotherProgramChanged) {
  CrashNode node;
  const std::string store = (node.tmp.path / "store").string();
  struct Case {
    const char* name;
    std::vector<std::string> second;
    std::set<std::string> names;
    std::map<std::string, std::string> states;
  };
  const Case cases[] = {
      {"pack-rotate --files", with_password({"pack-rotate", "--files"}), {"cv.pdf", "note.txt"},
       {{"cv.pdf", "local"}, {"note.txt", "local"}}},
      {"file-add", with_password({"file-add", "--path", node.input("second.bin").string()}),
       {"cv.pdf", "note.txt", "second.bin"},
       {{"cv.pdf", "uploaded"}, {"note.txt", "uploaded"}, {"second.bin", "local"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fsys::path data = node.copy("run");
    fsys::remove_all(store);
    ChildRun set = twctl(data, with_password({"blob-set", "--kind", "local", "--dir", store}), "");
    ASSERT_EQ(set.code, 0) << set.err;
    ASSERT_EQ(twctl(data, {"rate-set", "--kbps", "0"}, "").code, 0);
    // Paused at the store's third and last chunk: every chunk has been read.
    RaceRun r = race(data, with_password({"files-upload"}), "rename:*:3:pause", c.second);
    EXPECT_EQ(r.first_event, "paused");
    EXPECT_EQ(r.second_event, "");  // the upload held no lock while sending
    node.expect_whole(data, c.name, "о себе", c.names);
    auto index = load_file_index(data, node.id);
    ASSERT_TRUE(index) << index.error();
    EXPECT_TRUE(index->store.has_value());
    Db db = open_node_db(data);
    std::map<std::string, std::string> states;
    auto st = db.prepare("SELECT name, state FROM pack_files WHERE demo = 0");
    ASSERT_TRUE(st);
    while (*st->step()) states[*column_text(*st, 0)] = *column_text(*st, 1);
    EXPECT_EQ(states, c.states);
  }
}

// A reader settles a rotation cut short in memory only: it never writes the key file, so it
// cannot put back keys that another program's rotation replaced meanwhile.
TEST(PackRace, ReaderNeverWritesTheKeyFile) {
  CrashNode node;
  const auto cut_rotation = [&](const std::string& name) {
    const fsys::path data = node.copy(name);
    // Killed after the pack file holds the new envelopes: the key file still has the old keys.
    ChildRun cut = twctl(data, with_password({"pack-rotate", "--scope", "summary"}), "rename:pack.enc.json:1:after");
    EXPECT_EQ(cut.code, kKilled) << cut.err;
    return data;
  };
  {
    const fsys::path data = cut_rotation("alone");
    const std::string keys_before = *read_file(data / kPackKeysFileName);
    ChildRun load = twctl(data, with_password({"pack-load"}), "");
    ASSERT_EQ(load.code, 0) << load.err;
    EXPECT_EQ(*read_file(data / kPackKeysFileName), keys_before);
    node.expect_whole(data, "pack-load alone");
  }
  const fsys::path data = cut_rotation("race");
  race(data, with_password({"pack-load"}), "rename:pack.keys.json:1:pause",
       with_password({"pack-rotate", "--scope", "summary"}));
  node.expect_whole(data, "pack-load beside pack-rotate");
}

// Two key imports into a data directory with no keystore yet, the second started while the
// first is about to write its file: the second waits for the first, then backs its key up, so
// both programs that report success keep their key.
namespace {

// A pending request `id` from `employer`, as a gift wrap stores it.
Result<bool> store_pending_request(Db& db, const std::string& id, const std::string& employer, char wrap_digit) {
  RequestPayload p;
  p.id = id;
  p.employer = employer;
  p.scope = {"summary"};
  p.createdAt = unix_now();
  p.expiresAt = unix_now() + 3600;
  Event wrap;
  wrap.id = std::string(64, wrap_digit);
  wrap.pubkey = std::string(64, 'a');
  wrap.kind = 1059;
  return upsert_access_request(db, wrap, p, "pending");
}

// A pending request from a fixed employer in a copy of the crash node, its grant wraps sent to
// `relay_url` with the stage time-outs well past the test's own steps.
struct ApprovalCut {
  KeyPair employer = *KeyPair::from_secret(std::vector<uint8_t>(32, 0x5a).data());
  fsys::path data;

  ApprovalCut(const CrashNode& node, const std::string& name, const std::string& relay_url) : data(node.copy(name)) {
    Db db = open_node_db(data);
    EXPECT_TRUE(store_pending_request(db, "req-cut", pubkey_hex(employer), '7'));
    EXPECT_TRUE(relays_replace(db, {relay_url}, "public"));
    EXPECT_TRUE(relay_timeouts_set(db, 30000, 30000));
  }
  std::vector<std::string> approve() const {
    return with_password({"request-approve", "--request", "req-cut", "--scope", "summary"});
  }
  // The issued grant as recorded, and whether its employer opens the pack on disk with it.
  std::pair<std::string, bool> recorded() const {
    Db db = open_node_db(data);
    auto st = db.prepare("SELECT state, payload FROM grants WHERE role = 'issued'");
    if (!st || !*st->step()) return {"<none>", false};
    const std::string state = *column_text(*st, 0);
    auto grant = grant_payload_from_json(*column_text(*st, 1));
    EXPECT_TRUE(grant) << grant.error();
    EXPECT_FALSE(meta_get(db, kPackRotationPendingKey)) << "the rotation's mark stayed";
    return {state, grant && static_cast<bool>(open_grant_sections(data, employer, *grant, data / kPackFileName))};
  }
};

}  // namespace

// A rotation killed at the pack file's rename while an approval's grant wrap waits for the
// relay's answer: the approval settles it before it records, so the grant is recorded "active"
// exactly when its employer still opens the pack (with a warning when it is not), never left
// "active" and dead until the next start.
TEST(ApprovalRace, RotationKilledWhileTheGrantIsOutIsSettledBeforeTheRecord) {
  CrashNode node;
  tw::test::PeerProcess relay("relay.mjs");
  const struct {
    const char* kill;
    const char* state;
    bool opens;
  } cases[] = {
      {"rename:pack.enc.json:1:after", "revoked", false},
      {"rename:pack.enc.json:1:before", "active", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kill);
    relay.send_line("hold");
    ASSERT_NE(relay.next_line().find("holding"), std::string::npos);
    ApprovalCut cut(node, "approve", relay.url("/authpriv?hold=event"));
    Started approval = start_twctl(cut.data, cut.approve(), "", false, "approve");
    if (relay.next_line().find("held") == std::string::npos) {
      FAIL() << "the grant wrap never reached the relay: " << approval.finish().err;
    }
    ChildRun rotation = twctl(cut.data, with_password({"pack-rotate", "--scope", "summary"}), c.kill);
    ASSERT_EQ(rotation.code, kKilled) << rotation.err;
    relay.send_line("release");
    ChildRun approved = approval.finish();
    ASSERT_EQ(approved.code, 0) << approved.err;
    EXPECT_EQ(approved.err.find("записан отозванным") != std::string::npos, !c.opens) << approved.err;
    EXPECT_EQ(cut.recorded(), std::make_pair(std::string(c.state), c.opens));
  }
}

// An approval held at its grant wrap's OK while a rotation that replaced the pack file pauses
// holding the pack; the relay then answers and the approval's record waits for the pack ("busy").
void approval_beside_paused_rotation(ApprovalCut& cut, tw::test::PeerProcess& relay, Started& approval,
                                     Started& rotation) {
  approval = start_twctl(cut.data, cut.approve(), "", true, "approve");
  if (relay.next_line().find("held") == std::string::npos) {
    FAIL() << "the grant wrap never reached the relay: " << approval.finish().err;
  }
  rotation = start_twctl(cut.data, with_password({"pack-rotate", "--scope", "summary"}),
                         "rename:pack.enc.json:1:pause-after", true, "rotate");
  ASSERT_EQ(rotation.next_event(), "paused");
  relay.send_line("release");
  ASSERT_EQ(approval.next_event(), "busy");
}

// A rotation still running (paused after the pack file's rename) when the approval's answer
// comes: the record waits for the pack, the rotation's end withdraws the grants before it, and
// the approval records its grant withdrawn and says so.
TEST(ApprovalRace, RecordWaitsForARotationUnderWay) {
  CrashNode node;
  tw::test::PeerProcess relay("relay.mjs");
  ApprovalCut cut(node, "approve", relay.url("/authpriv?hold=event"));
  Started approval, rotation;
  ASSERT_NO_FATAL_FAILURE(approval_beside_paused_rotation(cut, relay, approval, rotation));
  rotation.let_go();
  ChildRun rotated = rotation.finish();
  ASSERT_EQ(rotated.code, 0) << rotated.err;
  ChildRun approved = approval.finish();
  ASSERT_EQ(approved.code, 0) << approved.err;
  EXPECT_NE(approved.err.find("записан отозванным"), std::string::npos) << approved.err;
  EXPECT_EQ(cut.recorded(), std::make_pair(std::string("revoked"), false));
}

namespace {

// The desktop's command layer opened on a data directory twctl used; its start settles what a
// program left, as the window's start does.
struct WindowOnData {
  std::unique_ptr<tw::app::AppState> state;
  std::unique_ptr<tw::app::Dispatcher> dispatcher;

  explicit WindowOnData(const fsys::path& data) {
    auto s = tw::app::open_app_state(data);
    if (!s) throw std::runtime_error(s.error());
    state = std::move(*s);
    dispatcher = std::make_unique<tw::app::Dispatcher>(*state, tw::app::build_command_table());
  }
  Json call(const std::string& command, Json args = Json::object()) {
    auto p = std::make_shared<std::promise<twtest::Outcome>>();
    auto f = p->get_future();
    if (!dispatcher->invoke(tw::app::Call{command, std::move(args), false}, [p](bool ok, std::string payload) {
          p->set_value(twtest::Outcome{ok, std::move(payload)});
        })) {
      ADD_FAILURE() << command << " is not a command";
      return Json();
    }
    const twtest::Outcome o = f.get();
    EXPECT_TRUE(o.ok) << command << ": " << o.payload;
    return o.ok ? o.json() : Json();
  }
  int64_t grants_counted() { return call("node_overview")["counts"]["grantsActive"]; }
};

// The state a grants list (twctl's grants-list, the window's grants_list) shows for the one
// issued grant, which names the request it answered; "<none>" when none is listed.
std::string issued_listed(const Json& grants) {
  std::string found = "<none>";
  if (!grants.is_array()) {
    ADD_FAILURE() << "not a list: " << grants.dump();
    return found;
  }
  for (const auto& g : grants) {
    if (g.value("role", "") != "issued") continue;
    EXPECT_EQ(found, "<none>") << "a second issued grant: " << grants.dump();
    EXPECT_EQ(g.value("requestId", ""), "req-cut");
    found = g.value("state", "");
  }
  return found;
}

std::string issued_listed_by_twctl(const fsys::path& data) {
  ChildRun r = twctl(data, {"grants-list"}, "");
  EXPECT_EQ(r.code, 0) << r.err;
  return issued_listed(Json::parse(r.out, nullptr, false));
}

std::string cut_request_state(const fsys::path& data) {
  Db db = open_node_db(data);
  auto st = db.prepare("SELECT state FROM requests WHERE id = 'req-cut'");
  return st && *st->step() ? *column_text(*st, 0) : "<none>";
}

// After an approval was killed: twctl and the window (each on its own copy, as whichever reads
// first settles a rotation cut short) list the grant `state`, count it active exactly then,
// and the request approved; a grant listed active opens the pack, and a rotation on either
// front revokes it.
void expect_listed_and_revocable(const ApprovalCut& cut, const std::string& state, bool opens) {
  const fsys::path window_copy = cut.data.parent_path() / "window-copy";
  fsys::remove_all(window_copy);
  fsys::copy(cut.data, window_copy, fsys::copy_options::recursive);
  {
    SCOPED_TRACE("window");
    WindowOnData w(window_copy);
    EXPECT_EQ(issued_listed(w.call("grants_list")), state);
    EXPECT_EQ(w.grants_counted(), state == "active" ? 1 : 0);
    std::string request = "<none>";
    for (const auto& r : w.call("requests_list"))
      if (r.value("id", "") == "req-cut") request = r.value("state", "");
    EXPECT_EQ(request, "approved");
    if (state == "active") {
      w.call("pack_rotate", {{"password", kCrashPassword}, {"scope", {"summary"}}, {"files", false}});
      EXPECT_EQ(issued_listed(w.call("grants_list")), "revoked");
    }
  }
  SCOPED_TRACE("twctl");
  EXPECT_EQ(issued_listed_by_twctl(cut.data), state);
  EXPECT_EQ(cut.recorded(), std::make_pair(state, opens));
  EXPECT_EQ(cut_request_state(cut.data), "approved");
  if (state == "active") {
    ChildRun rotated = twctl(cut.data, with_password({"pack-rotate", "--scope", "summary"}), "");
    ASSERT_EQ(rotated.code, 0) << rotated.err;
    EXPECT_EQ(issued_listed_by_twctl(cut.data), "revoked");
    EXPECT_EQ(cut.recorded(), std::make_pair(std::string("revoked"), false));
  }
}

}  // namespace

// An approval killed right after the relay's OK for its grant wrap (while its record waits for
// the pack), with no rotation and beside one killed after or before it replaced the pack file:
// the grant was journalled before the wrap left, so the next program of either front lists it
// (revoked when the rotation is settled after its rename, active and opening otherwise), counts
// it, and a rotation revokes it.
TEST(ApprovalCrash, KilledAfterTheGrantWrapsOkLeavesTheGrantListedAndRevocable) {
  CrashNode node;
  tw::test::PeerProcess relay("relay.mjs");
  const struct {
    const char* rotation_kill;  // none: no rotation
    const char* state;
    bool opens;
  } cases[] = {
      {nullptr, "active", true},
      {"rename:pack.enc.json:1:after", "revoked", false},
      {"rename:pack.enc.json:1:before", "active", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rotation_kill ? c.rotation_kill : "no rotation");
    relay.send_line("hold");
    ASSERT_NE(relay.next_line().find("holding"), std::string::npos);
    ApprovalCut cut(node, "approve", relay.url("/authpriv?hold=event"));
    Started approval = start_twctl(cut.data, cut.approve(), "", true, "approve");
    if (relay.next_line().find("held") == std::string::npos) {
      FAIL() << "the grant wrap never reached the relay: " << approval.finish().err;
    }
    if (c.rotation_kill) {
      ChildRun rotation = twctl(cut.data, with_password({"pack-rotate", "--scope", "summary"}), c.rotation_kill);
      ASSERT_EQ(rotation.code, kKilled) << rotation.err;
    }
    {
      // The record waits for the pack this test holds: the OK has come, nothing after it ran.
      auto pack = lock_pack(cut.data, LockMode::exclusive, std::chrono::milliseconds(0));
      ASSERT_TRUE(pack) << pack.error();
      relay.send_line("release");
      ASSERT_EQ(approval.next_event(), "busy");
      ::kill(approval.pid, SIGKILL);
      ChildRun killed = approval.finish();
      ASSERT_EQ(killed.code, kKilled) << killed.err;
    }
    expect_listed_and_revocable(cut, c.state, c.opens);
  }
}

// The same kill while a rotation that replaced the pack file still holds the pack: both fronts
// show the grant being withdrawn and count it nowhere, and the rotation's end revokes it.
TEST(ApprovalCrash, KilledAfterTheOkBesideARotationUnderWay) {
  CrashNode node;
  tw::test::PeerProcess relay("relay.mjs");
  ApprovalCut cut(node, "approve", relay.url("/authpriv?hold=event"));
  Started approval, rotation;
  ASSERT_NO_FATAL_FAILURE(approval_beside_paused_rotation(cut, relay, approval, rotation));
  ::kill(approval.pid, SIGKILL);
  ChildRun killed = approval.finish();
  ASSERT_EQ(killed.code, kKilled) << killed.err;
  EXPECT_EQ(issued_listed_by_twctl(cut.data), kGrantRevokingState);
  {
    WindowOnData w(cut.data);
    EXPECT_EQ(issued_listed(w.call("grants_list")), kGrantRevokingState);
    EXPECT_EQ(w.grants_counted(), 0);
  }
  rotation.let_go();
  ChildRun rotated = rotation.finish();
  ASSERT_EQ(rotated.code, 0) << rotated.err;
  EXPECT_EQ(issued_listed_by_twctl(cut.data), "revoked");
  EXPECT_EQ(cut.recorded(), std::make_pair(std::string("revoked"), false));
  EXPECT_EQ(cut_request_state(cut.data), "approved");
}

// Killed before its wrap left: while it waits for the pack to build the grant nothing is
// journalled (the request stays open); once it is sending (here: the relay holds its
// authentication probe, so no EVENT went out) the node cannot tell that from a kill after a
// relay took the wrap, and the grant is listed as given, revocable like any other.
TEST(ApprovalCrash, KilledBeforeTheGrantWrapLeft) {
  CrashNode node;
  {
    SCOPED_TRACE("waiting for the pack");
    tw::test::PeerProcess relay("relay.mjs");
    ApprovalCut cut(node, "approve-waiting", relay.url("/authpriv"));
    auto pack = lock_pack(cut.data, LockMode::exclusive, std::chrono::milliseconds(0));
    ASSERT_TRUE(pack) << pack.error();
    Started approval = start_twctl(cut.data, cut.approve(), "", true, "approve");
    ASSERT_EQ(approval.next_event(), "busy");
    ::kill(approval.pid, SIGKILL);
    ASSERT_EQ(approval.finish().code, kKilled);
    pack->release();
    EXPECT_EQ(issued_listed_by_twctl(cut.data), "<none>");
    EXPECT_EQ(cut_request_state(cut.data), "pending");
  }
  SCOPED_TRACE("sending");
  tw::test::PeerProcess relay("relay.mjs");
  ApprovalCut cut(node, "approve-sending", relay.url("/hold"));
  Started approval = start_twctl(cut.data, cut.approve(), "", false, "approve");
  if (relay.next_line().find("held") == std::string::npos) {
    FAIL() << "the approval never reached the relay: " << approval.finish().err;
  }
  ::kill(approval.pid, SIGKILL);
  ChildRun killed = approval.finish();
  ASSERT_EQ(killed.code, kKilled) << killed.err;
  expect_listed_and_revocable(cut, "active", true);
}

// An approval killed after each of its commits in turn: the grant's row and the request's answer
// are there together (the grant naming the request, both fronts listing it given) or neither is
// (the request still open), never a grant beside an open request; after a kill that left
// neither, the next run approves it.
TEST(ApprovalCrash, KilledAfterAnyCommitLeavesTheGrantAndTheRequestTogether) {
  CrashNode node;
  tw::test::PeerProcess relay("relay.mjs");
  bool granted_seen = false;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("killed after commit " + std::to_string(n));
    ASSERT_LT(n, 40) << "the approval never finished";
    ApprovalCut cut(node, "approve", relay.url("/authpriv"));
    const std::string kill = "commit:" + std::string(kDbFileName) + ":" + std::to_string(n) + ":after";
    ChildRun run = twctl(cut.data, cut.approve(), kill);
    ASSERT_TRUE(run.code == 0 || run.code == kKilled) << run.code << " " << run.err;
    if (cut.recorded().first == "<none>") {
      EXPECT_EQ(cut_request_state(cut.data), "pending");
      ChildRun again = twctl(cut.data, cut.approve(), "");
      ASSERT_EQ(again.code, 0) << again.err;
      EXPECT_EQ(issued_listed_by_twctl(cut.data), "active");
      EXPECT_EQ(cut_request_state(cut.data), "approved");
    } else if (!granted_seen) {
      granted_seen = true;
      expect_listed_and_revocable(cut, "active", true);
    } else {
      EXPECT_EQ(issued_listed_by_twctl(cut.data), "active");
      EXPECT_EQ(cut_request_state(cut.data), "approved");
    }
    if (run.code == 0) break;
  }
  EXPECT_TRUE(granted_seen);
}

namespace {

// A window's node with a pack and one issued grant "active"; twctl runs beside it on its data
// directory.
struct WindowBeside {
  twtest::DesktopNode n;
  fsys::path data;
  std::string grant_id;

  WindowBeside() {
    n.make_keystore(kCrashPassword);
    data = n.state->data_dir;
    auto keys = keystore_open(data, kCrashPassword);
    EXPECT_TRUE(keys) << keys.error();
    auto db = n.state->db.lock();
    EXPECT_TRUE(db);
    auto saved = save_pack(**db, data, keys->secret(), {{"summary", "о себе"}});
    EXPECT_TRUE(saved) << saved.error();
    auto built = build_grant(data, *keys, pubkey_hex(KeyPair::generate()), saved->id, {"summary"}, 3600, std::nullopt);
    EXPECT_TRUE(built) << built.error();
    grant_id = built->payload.id;
    EXPECT_TRUE(upsert_grant(**db, built->payload, "issued", "active"));
  }
  Json call(const std::string& command) {
    auto r = n.call(command);
    EXPECT_TRUE(r.ok) << command << ": " << r.payload;
    return r.ok ? r.json() : Json();
  }
  std::string listed_state() { return call("grants_list").at(0).at("state").get<std::string>(); }
  // The counters of active grants that the overview and the readiness item show.
  std::pair<int64_t, int64_t> counted() {
    return {call("node_overview")["counts"]["grantsActive"], call("node_readiness")["counts"]["grantsIssuedActive"]};
  }
  std::string stored_state() {
    auto db = n.state->db.lock();
    auto st = (**db).prepare("SELECT state FROM grants WHERE id = ?1");
    return st && *st->bind(1, grant_id).step() ? *column_text(*st, 0) : "<none>";
  }
  std::vector<std::string> rotate() const { return with_password({"pack-rotate", "--scope", "summary"}); }
  std::vector<std::string> listed_states() {
    std::vector<std::string> out;
    for (const auto& g : call("grants_list")) out.push_back(g.at("state"));
    return out;
  }
};

}  // namespace

// A window beside a rotation that another program runs. While that program holds the pack after
// replacing the pack file, the window shows the issued grant as being withdrawn, not "active",
// and counts it active nowhere; killed there, the rotation is settled by whichever of the
// window's readers comes next, with no save or restart.
TEST(WindowBesideRotation, ReadersShowNoGrantActiveWhileItsWithdrawalIsPending) {
  {
    WindowBeside w;
    EXPECT_EQ(w.listed_state(), "active");
    EXPECT_EQ(w.counted(), std::make_pair(int64_t{1}, int64_t{1}));
    Started rotation = start_twctl(w.data, w.rotate(), "rename:pack.enc.json:1:pause-after", true, "rotate");
    ASSERT_EQ(rotation.next_event(), "paused");
    EXPECT_EQ(w.listed_state(), kGrantRevokingState);
    EXPECT_EQ(w.counted(), std::make_pair(int64_t{0}, int64_t{0}));
    EXPECT_EQ(w.stored_state(), "active");  // the holder withdraws it itself
    rotation.let_go();
    ChildRun done = rotation.finish();
    ASSERT_EQ(done.code, 0) << done.err;
    EXPECT_EQ(w.listed_state(), "revoked");
  }
  for (const std::string reader : {"grants_list", "node_overview", "pack_status", "node_readiness"}) {
    SCOPED_TRACE(reader);
    WindowBeside w;
    ChildRun killed = twctl(w.data, w.rotate(), "rename:pack.enc.json:1:after");
    ASSERT_EQ(killed.code, kKilled) << killed.err;
    w.call(reader);
    EXPECT_EQ(w.stored_state(), "revoked");
    EXPECT_FALSE(twtest::get_meta(w.n, kPackRotationPendingKey)) << "the rotation's mark stayed";
    EXPECT_EQ(w.listed_state(), "revoked");
    EXPECT_EQ(w.counted(), std::make_pair(int64_t{0}, int64_t{0}));
  }
}

// The window's own approval meeting a rotation that another program holds past the window's
// wait, after it replaced the pack file: the approval stands, says that the keys are being
// changed, and its grant, recorded before the withdrawal, is shown being withdrawn until the
// rotation's end withdraws it.
TEST(WindowBesideRotation, ApprovalMeetingARotationUnderWaySaysSo) {
  tw::test::PeerProcess relay("relay.mjs");
  WindowBeside w;
  ASSERT_TRUE(w.n.call("unlock_session", {{"password", kCrashPassword}}).ok);
  ASSERT_TRUE(w.n.call("watch_stop").ok);
  tw::app::wait_for_watchers(*w.n.state);
  {
    auto db = w.n.state->db.lock();
    ASSERT_TRUE(db);
    ASSERT_TRUE(store_pending_request(**db, "req-window", pubkey_hex(KeyPair::generate()), '8'));
    ASSERT_TRUE(relays_replace(**db, {relay.url("/authpriv?hold=event")}, "public"));
    ASSERT_TRUE(relay_timeouts_set(**db, 30000, 30000));
  }
  auto p = std::make_shared<std::promise<twtest::Outcome>>();
  auto finished = p->get_future();
  const Json args = {{"password", kCrashPassword}, {"requestId", "req-window"}, {"scope", {"summary"}}, {"files", nullptr}};
  ASSERT_TRUE(w.n.dispatcher->invoke(tw::app::Call{"request_approve", args}, [p](bool ok, std::string payload) {
    p->set_value(twtest::Outcome{ok, std::move(payload)});
  }));
  ASSERT_NE(relay.next_line().find("held"), std::string::npos) << "the grant wrap never reached the relay";
  Started rotation = start_twctl(w.data, w.rotate(), "rename:pack.enc.json:1:pause-after", true, "rotate");
  ASSERT_EQ(rotation.next_event(), "paused");
  relay.send_line("release");
  const twtest::Outcome done = finished.get();  // after the window's wait for the pack
  ASSERT_TRUE(done.ok) << done.payload;
  const std::string summary = done.json()["summary"];
  EXPECT_NE(summary.find("другая программа начала менять ключи пакета"), std::string::npos) << summary;
  EXPECT_EQ(w.listed_states(), std::vector<std::string>(2, kGrantRevokingState));
  rotation.let_go();
  ChildRun rotated = rotation.finish();
  ASSERT_EQ(rotated.code, 0) << rotated.err;
  EXPECT_EQ(w.listed_states(), std::vector<std::string>(2, "revoked"));
}

TEST(KeystoreRace, ImportBesideAnImportKeepsBothKeys) {
  twtest::TempDir tmp("tw-key-race");
  const fsys::path data = tmp.path / "data";
  const auto import_of = [](char digit) {
    return std::vector<std::string>{"identity-import", "--secret", std::string(64, digit), "--password", kCrashPassword};
  };
  const auto key_of = [](char digit) {
    uint8_t raw[32];
    std::fill(raw, raw + 32, static_cast<uint8_t>((digit - '0') * 0x11));
    return pubkey_hex(*KeyPair::from_secret(raw));
  };
  RaceRun r = race(data, import_of('1'), "rename:keystore.json:1:pause", import_of('2'));
  EXPECT_EQ(r.first_event, "paused");
  EXPECT_EQ(r.second_event, "busy");
  EXPECT_EQ(keystore_load(data)->pubkey, key_of('2'));
  std::vector<std::string> backed_up;
  for (const auto& e : fsys::directory_iterator(data))
    if (e.path().filename().string().rfind("keystore.json.bak-", 0) == 0)
      backed_up.push_back(keystore_parse(*read_file(e.path()))->pubkey);
  EXPECT_EQ(backed_up, std::vector<std::string>{key_of('1')});
}
