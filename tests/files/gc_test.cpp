// Collectors of the chunk cache and of IPFS pins.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "../support/temp_dir.hpp"
#include "../support/tiny_http_server.hpp"
#include "db/meta.hpp"
#include "db/open.hpp"
#include "files/blob_config.hpp"
#include "files/chunks.hpp"
#include "files/gc.hpp"
#include "pack/manifest.hpp"
#include "pack/ops.hpp"

using namespace tw;
namespace fsys = std::filesystem;

namespace {

std::string hex_id(char c) { return std::string(64, c); }

struct GcCache {
  twtest::TempDir d{"tw-gc"};
  Db db;
  fsys::path data = d.path / "data";
  fsys::path dir = chunk_cache_dir(d.path / "data");
  GcCache() {
    auto opened = db_open(d.path / "t.db");
    EXPECT_TRUE(opened && migrate_schema(*opened));
    db = std::move(*opened);
    fsys::create_directories(dir);
  }
  // A file of `size` bytes modified `age` seconds ago (negative: in the future).
  void file(const std::string& name, int64_t age, std::size_t size = 10) {
    std::ofstream(dir / name, std::ios::binary) << std::string(size, 'c');
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    timespec t[2] = {now, now};
    t[1].tv_sec -= age;
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / name).c_str(), t, 0), 0);
  }
  void refs(const std::string& json) { ASSERT_TRUE(meta_set(db, "pack_chunks", json)); }
};

}  // namespace

TEST(ChunkGc, AgesReferencesAndDryRun) {
  GcCache c;
  const std::string kept = hex_id('a'), gone = hex_id('b');
  c.refs(R"({"chunks":[")" + kept + R"(",")" + hex_id('f') + R"(",7]})");
  c.file(kept, 100000);
  c.file(gone, 600, 11);
  c.file(hex_id('c'), 599);
  c.file(gone + ".part", 5000, 5);
  c.file("future", -3600, 3);
  fsys::create_directories(c.dir / "subdir");

  ChunkGcReport dry = collect_chunk_garbage(c.db, c.data, true, 600);
  EXPECT_EQ(dump_compact(to_value(dry)),
            R"({"bytesFreed":19,"dryRun":true,"errors":[],"kept":1,"missing":1,"removed":3,"scanned":5,"skippedYoung":1})");
  EXPECT_TRUE(fsys::exists(c.dir / gone));

  ChunkGcReport real = collect_chunk_garbage(c.db, c.data, false, 600);
  EXPECT_EQ(real.removed, dry.removed);
  EXPECT_EQ(real.bytes_freed, dry.bytes_freed);
  EXPECT_FALSE(fsys::exists(c.dir / gone));
  EXPECT_FALSE(fsys::exists(c.dir / (gone + ".part")));
  EXPECT_FALSE(fsys::exists(c.dir / "future"));
  EXPECT_TRUE(fsys::exists(c.dir / kept));
  EXPECT_TRUE(fsys::exists(c.dir / hex_id('c')));
  EXPECT_TRUE(fsys::exists(c.dir / "subdir"));
  // A minimum age of 0 takes the young file too.
  EXPECT_EQ(collect_chunk_garbage(c.db, c.data, false, 0).removed, 1u);
  EXPECT_FALSE(fsys::exists(c.dir / hex_id('c')));
}

TEST(ChunkGc, SkipsWithoutKnowingTheReferences) {
  GcCache c;
  c.file(hex_id('b'), 5000);
  ChunkGcReport none = collect_chunk_garbage(c.db, c.data, false, 600);
  EXPECT_EQ(none.skipped_reason.value_or(""), "нет сведений о ссылках: откройте «Пакет» и сохраните файлы");
  EXPECT_EQ(dump_compact(to_value(none)).find("skippedReason") != std::string::npos, true);
  c.refs("not json");
  EXPECT_TRUE(collect_chunk_garbage(c.db, c.data, false, 600).skipped_reason);

  // pack_chunks naming another pack than "pack.enc.json".
  Secret32 id;
  id.data()[0] = 3;
  ASSERT_TRUE(save_pack(c.db, c.data, id, {{"summary", "s"}}));
  c.refs(R"({"chunks":[],"packId":"someotherpack"})");
  EXPECT_EQ(collect_chunk_garbage(c.db, c.data, false, 600).skipped_reason.value_or(""),
            "файл пакета изменился без сохранения — сборка пропущена");
  EXPECT_TRUE(fsys::exists(c.dir / hex_id('b')));
  // Valid JSON without a chunks array: nothing referenced, the old file goes.
  c.refs("[]");
  ChunkGcReport r = collect_chunk_garbage(c.db, c.data, false, 600);
  EXPECT_FALSE(r.skipped_reason);
  EXPECT_EQ(r.removed, 1u);
  EXPECT_EQ(dump_compact(to_value(r)).find("skippedReason"), std::string::npos);
}

TEST(ChunkGc, AutoRunsOncePerDay) {
  GcCache c;
  c.refs(R"({"chunks":[]})");
  c.file(hex_id('b'), 5000);
  auto first = auto_chunks_gc(c.db, c.data);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->removed, 1u);
  EXPECT_EQ(*meta_get(c.db, "chunks_gc_report"), dump_compact(chunk_gc_report_to_json(*first)));
  const std::string at = *meta_get(c.db, "chunks_gc_at");
  c.file(hex_id('d'), 5000);
  EXPECT_FALSE(auto_chunks_gc(c.db, c.data));
  EXPECT_TRUE(fsys::exists(c.dir / hex_id('d')));
  EXPECT_EQ(*meta_get(c.db, "chunks_gc_at"), at);
  for (const char* stamp : {"0", "-5", " 12", "abc", "99999999999999999999"}) {
    ASSERT_TRUE(meta_set(c.db, "chunks_gc_at", stamp));
    EXPECT_TRUE(auto_chunks_gc(c.db, c.data)) << stamp;
  }
  ASSERT_TRUE(meta_set(c.db, "chunks_gc_at", std::to_string(unix_now() + 1000)));
  EXPECT_FALSE(auto_chunks_gc(c.db, c.data));
  ASSERT_TRUE(meta_set(c.db, "chunks_gc_at", std::to_string(unix_now() - 86400)));
  EXPECT_TRUE(auto_chunks_gc(c.db, c.data));
}

// A pack that another holder keeps busy is no run: none with the reason, nothing stored; the
// next call runs.
TEST(ChunkGc, AutoWithThePackBusyIsNoRun) {
  GcCache c;
  c.refs(R"({"chunks":[]})");
  c.file(hex_id('b'), 5000);
  std::promise<void> held, release;
  std::thread holder([&] {
    auto lock = lock_pack(c.data);
    EXPECT_TRUE(lock) << lock.error();
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  std::string why;
  EXPECT_FALSE(auto_chunks_gc(c.db, c.data, std::chrono::milliseconds(0), &why));
  EXPECT_EQ(why, pack_busy_text(std::chrono::milliseconds(0)));
  EXPECT_FALSE(meta_get(c.db, "chunks_gc_at"));
  EXPECT_FALSE(meta_get(c.db, "chunks_gc_report"));
  EXPECT_TRUE(fsys::exists(c.dir / hex_id('b')));
  release.set_value();
  holder.join();

  auto ran = auto_chunks_gc(c.db, c.data, std::chrono::milliseconds(0), &why);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->removed, 1u);
  EXPECT_FALSE(auto_chunks_gc(c.db, c.data, std::chrono::milliseconds(0), &why));
  EXPECT_EQ(why, kChunkGcNotDueText);
}

namespace {

// A fake node API that records the unpins and answers 500 for one id's CID.
struct FakeNode {
  std::mutex mu;
  std::vector<std::string> calls;
  std::string fail_fragment = "never";
  test::TinyServer server{[this](const std::string& req) {
    std::lock_guard g(mu);
    std::string line = req.substr(0, req.find("\r\n"));
    calls.push_back(line);
    if (line.find(fail_fragment) != std::string::npos) return std::string("HTTP/1.1 500 X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return test::ok_reply("{}");
  }};
  std::size_t count(const std::string& what) {
    std::lock_guard g(mu);
    return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [&](const std::string& l) { return l.find(what) != std::string::npos; }));
  }
};

}  // namespace

TEST(IpfsGc, UnpinsWhatThePackDropped) {
  GcCache c;
  FakeNode node;
  Secret32 id;
  id.data()[0] = 4;
  IpfsGcReport none = *ipfs_pin_gc(c.db, &id, false, false, std::nullopt);
  EXPECT_EQ(none.skipped_reason.value_or(""), "хранилище не настроено");
  BlobConfig cfg = default_blob_config();
  ASSERT_TRUE(save_blob_config(c.db, id, cfg, "", ""));
  EXPECT_EQ(ipfs_pin_gc(c.db, &id, false, false, std::nullopt)->skipped_reason.value_or(""), "хранилище не IPFS (сейчас local)");
  cfg.kind = "ipfs";
  cfg.api = node.server.url("") + "/";
  ASSERT_TRUE(save_blob_config(c.db, id, cfg, "", "TOKEN"));
  ASSERT_TRUE(meta_set(c.db, "ipfs_pinned", Json(std::vector<std::string>{hex_id('a'), hex_id('b'), hex_id('c')}).dump()));

  // Without a readable reference list nothing is unpinned.
  IpfsGcReport blind = *ipfs_pin_gc(c.db, &id, false, true, std::nullopt);
  EXPECT_EQ(blind.skipped_reason.value_or(""), "нет сведений о ссылках: откройте «Пакет» и сохраните файлы");
  EXPECT_EQ(node.count("pin/rm"), 0u);

  // The stored token needs the password or a token source.
  EXPECT_EQ(ipfs_pin_gc(c.db, nullptr, true, false, std::nullopt).error(),
            "в конфиге IPFS есть токен API: нужен --password (или --token-file/--token/TARNWICK_IPFS_TOKEN)");

  c.refs(R"({"chunks":[")" + hex_id('a') + R"("]})");
  IpfsGcReport dry = *ipfs_pin_gc(c.db, nullptr, true, true, std::string("T"));
  EXPECT_EQ(dump_compact(to_value(dry)), R"({"api":")" + cfg.api +
                                             R"(","dryRun":true,"errors":[],"kept":1,"recorded":3,"referenced":1,"repoGc":false,"unpinned":2})");
  EXPECT_EQ(node.count("pin/rm"), 0u);
  // A record written before URL passwords were sealed holds one in clear: the report hides it.
  IpfsGcReport old_record = dry;
  old_record.api = "http://op:Zq9secret@127.0.0.1:1";
  EXPECT_EQ(to_value(old_record)["api"], "http://op:***@127.0.0.1:1");
  // A password in the API's address is sealed: without the identity a token alone is not enough.
  BlobConfig with_password = cfg;
  with_password.api = "http://op:Zq9secret@" + cfg.api.substr(std::string("http://").size());
  ASSERT_TRUE(save_blob_config(c.db, id, with_password, "", ""));
  EXPECT_EQ(ipfs_pin_gc(c.db, nullptr, true, false, std::string("T")).error(),
            "в конфиге IPFS адрес с паролем, он зашифрован: нужен --password");
  EXPECT_EQ(ipfs_pin_gc(c.db, &id, true, false, std::nullopt)->api, "http://op:***@" + cfg.api.substr(7));
  ASSERT_TRUE(save_blob_config(c.db, id, cfg, "", ""));

  // One unpin fails: it stays recorded; the other goes and the repository is collected.
  {
    std::lock_guard g(node.mu);
    node.fail_fragment = "pin/rm";
  }
  IpfsGcReport failing = *ipfs_pin_gc(c.db, &id, false, true, std::nullopt);
  EXPECT_EQ(failing.unpinned, 0u);
  EXPECT_EQ(failing.errors.size(), 2u);
  EXPECT_FALSE(failing.repo_gc);
  EXPECT_EQ(node.count("repo/gc"), 0u);  // no unpin succeeded
  {
    std::lock_guard g(node.mu);
    node.fail_fragment = "never";
  }
  IpfsGcReport done = *ipfs_pin_gc(c.db, &id, false, true, std::nullopt);
  EXPECT_EQ(done.unpinned, 2u);
  EXPECT_TRUE(done.repo_gc);
  EXPECT_EQ(node.count("repo/gc"), 1u);
  EXPECT_EQ(*meta_get(c.db, "ipfs_pinned"), Json(std::vector<std::string>{hex_id('a')}).dump());
  {
    std::lock_guard g(node.mu);
    node.fail_fragment = "repo/gc";
  }
  ASSERT_TRUE(meta_set(c.db, "ipfs_pinned", Json(std::vector<std::string>{hex_id('a'), hex_id('e')}).dump()));
  IpfsGcReport gc_fail = *ipfs_pin_gc(c.db, &id, false, true, std::nullopt);
  ASSERT_EQ(gc_fail.errors.size(), 1u);
  EXPECT_EQ(gc_fail.errors[0].rfind("repo/gc: ", 0), 0u);
}
