// Blob store configuration, transfer tuning and the two collectors as desktop commands.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <future>

#include "../support/tiny_http_server.hpp"
#include "pack_node.hpp"

using tw::Json;
using twtest::PackNode;

namespace {

const std::string kChunkA(64, 'a');
const std::string kChunkB(64, 'b');

// Moves a file's modification time into the past.
void age(const std::filesystem::path& p, int secs) {
  struct utimbuf t;
  t.actime = t.modtime = ::time(nullptr) - secs;
  ASSERT_EQ(::utime(p.c_str(), &t), 0);
}

}  // namespace

TEST(BlobCommands, SetKeepsOrReplacesSettingsAndSecrets) {
  PackNode n;
  EXPECT_EQ(n.call("blob_status").payload, R"({"configured":false})");

  // A bad kind is refused before the database is locked.
  {
    auto held = n.state->db.lock();
    auto f = std::async(std::launch::async, [&] { return n.keyed("blob_set", {{"kind", "S3"}}); });
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(f.get().payload, "kind должен быть local, s3, http или ipfs");
  }
  EXPECT_FALSE(n.meta("blob_store"));

  auto set = n.keyed("blob_set", {{"kind", "ipfs"}, {"api", "http://127.0.0.1:5001"}, {"dir", nullptr}});
  ASSERT_TRUE(set.ok) << set.payload;
  EXPECT_EQ(set.payload, R"({"hasSecrets":false,"ok":true,"store":{"api":"http://127.0.0.1:5001","gateway":"","kind":"ipfs","pin":true}})");
  EXPECT_EQ(*n.meta("blob_store"),
            R"({"kind":"ipfs","dir":"","endpoint":"","region":"us-east-1","bucket":"","prefix":"tarnwick-chunks/",)"
            R"("base":"","pathStyle":true,"api":"http://127.0.0.1:5001","gateway":"","pin":true,"presign":false,)"
            R"("presignSecs":604800,"accessKey":"","proxy":"","secretNonce":"","secretEnc":""})");

  ASSERT_TRUE(n.keyed("blob_set", {{"kind", "ipfs"}, {"token", "секрет-токен"}}).ok);
  auto status = n.call("blob_status");
  EXPECT_EQ(status.payload,
            R"({"configured":true,"hasSecretKey":false,"hasToken":true,"store":{"api":"http://127.0.0.1:5001","gateway":"","kind":"ipfs","pin":true}})");
  EXPECT_EQ(n.meta("blob_store")->find("секрет-токен"), std::string::npos);

  // Neither secret given: the sealed ones stay.
  auto keep = n.keyed("blob_set", {{"kind", "s3"}, {"region", ""}, {"presignSecs", 0}, {"pin", false}});
  ASSERT_TRUE(keep.ok) << keep.payload;
  EXPECT_EQ(keep.json()["hasSecrets"], true);
  EXPECT_EQ(keep.json()["store"]["region"], "");
  Json stored = Json::parse(*n.meta("blob_store"));
  EXPECT_EQ(stored["presignSecs"], 1);
  EXPECT_EQ(stored["pin"], false);
  EXPECT_EQ(stored["api"], "http://127.0.0.1:5001");
  EXPECT_TRUE(n.call("blob_status").json()["hasToken"].get<bool>());

  // A secret key alone seals an empty token.
  ASSERT_TRUE(n.keyed("blob_set", {{"kind", "s3"}, {"secretKey", "s3-secret"}, {"token", nullptr}}).ok);
  Json st = n.call("blob_status", {{"password", nullptr}}).json();
  EXPECT_EQ(st["hasSecretKey"], true);
  EXPECT_EQ(st["hasToken"], false);

  EXPECT_EQ(n.keyed("blob_set", {{"kind", "s3"}, {"presignSecs", -1}}).payload,
            "invalid args `presignSecs` for command `blob_set`: invalid value: integer `-1`, expected u64");
  n.call("lock_session");
  EXPECT_EQ(n.call("blob_status").payload,
            "приложение заблокировано: введите пароль keystore на экране разблокировки");
}

TEST(BlobCommands, EnsureLocalFolder) {
  PackNode n;
  EXPECT_EQ(n.keyed("blob_ensure").payload, "хранилище не настроено");
  const auto dir = n.dir.path / "a" / "b";
  ASSERT_TRUE(n.keyed("blob_set", {{"kind", "local"}, {"dir", dir.string()}}).ok);
  auto e = n.keyed("blob_ensure");
  ASSERT_TRUE(e.ok) << e.payload;
  EXPECT_EQ(e.json(), "локальная папка " + dir.string());
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  ASSERT_TRUE(n.keyed("blob_set", {{"kind", "http"}}).ok);
  EXPECT_FALSE(n.keyed("blob_ensure").ok);
}

TEST(TransferCommands, RateLimit) {
  PackNode n;
  EXPECT_EQ(n.call("files_rate_get").payload, R"({"default":250,"max":100000,"rateLimitKbps":250})");
  struct Case {
    Json kbps;
    std::string answer, stored;
  } cases[] = {
      {250000, R"({"default":250,"max":100000,"rateLimitKbps":100000})", "100000"},
      {0, R"({"default":250,"max":100000,"rateLimitKbps":0})", "0"},
      {800, R"({"default":250,"max":100000,"rateLimitKbps":800})", "800"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(n.call("files_rate_set", {{"kbps", c.kbps}}).payload, c.answer);
    EXPECT_EQ(n.meta("rate_limit_kbps"), c.stored);
  }
  EXPECT_EQ(n.call("files_rate_get").json()["rateLimitKbps"], 800);
  EXPECT_EQ(n.call("files_rate_set", {{"kbps", -1}}).payload,
            "invalid args `kbps` for command `files_rate_set`: invalid value: integer `-1`, expected u64");
}

TEST(TransferCommands, WorkersAutoProbeSizesAndFailedRead) {
  PackNode n;
  EXPECT_EQ(n.call("workers_auto", {{"apply", true}}).payload, "хранилище не настроено (blob-set)");
  ASSERT_TRUE(n.keyed("blob_set", {{"kind", "local"}, {"dir", (n.dir.path / "store").string()}}).ok);
  struct Case {
    Json kb;
    uint64_t bytes;
  } cases[] = {{1, 16384}, {10000, 4194304}, {nullptr, 262144}};
  for (const auto& c : cases) {
    auto r = n.call("workers_auto", {{"probeKb", c.kb}, {"apply", false}});
    ASSERT_TRUE(r.ok) << r.payload;
    EXPECT_EQ(r.json()["probeBytes"], c.bytes);
    EXPECT_FALSE(r.json().contains("applied"));
  }
  auto applied = n.call("workers_auto", {{"probeKb", 16}, {"apply", true}});
  ASSERT_TRUE(applied.ok) << applied.payload;
  Json a = applied.json();
  EXPECT_EQ(a["applied"], Json({a["recommendedUpload"], a["recommendedDownload"]}));
  EXPECT_EQ(applied.payload.find(R"({"store":"локальная папка )"), 0u);
  EXPECT_EQ(n.meta("upload_workers"), std::to_string(a["recommendedUpload"].get<uint64_t>()));

  // A pin service that stores but cannot read: the write rate only, nothing applied.
  n.set_meta("upload_workers", "7");
  tw::test::TinyServer pin([](const std::string& req) {
    if (req.rfind("PUT ", 0) == 0) return tw::test::ok_reply("");
    return std::string("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  ASSERT_TRUE(n.keyed("blob_set", {{"kind", "http"}, {"base", pin.url("/pins")}}).ok);
  auto failed = n.call("workers_auto", {{"probeKb", 16}, {"apply", true}});
  ASSERT_TRUE(failed.ok) << failed.payload;
  Json f = failed.json();
  EXPECT_GT(f["uploadKbps"].get<double>(), 0);
  EXPECT_EQ(f["downloadKbps"], 0);
  EXPECT_EQ(f["recommendedDownload"], 1);
  EXPECT_FALSE(f.contains("applied"));
  ASSERT_EQ(f["errors"].size(), 1u);
  EXPECT_EQ(f["errors"][0].get<std::string>().rfind("проба чтения: ", 0), 0u);
  EXPECT_EQ(n.meta("upload_workers"), "7");
}

TEST(GcCommands, ChunkCollectionAndLastReport) {
  PackNode n;
  EXPECT_EQ(n.call("chunks_gc_last").payload, "null");
  auto skipped = n.call("chunks_gc", {{"dryRun", false}});
  EXPECT_EQ(skipped.payload,
            R"({"scanned":0,"kept":0,"removed":0,"bytesFreed":0,"skippedYoung":0,"missing":0,"errors":[],"dryRun":false,)"
            R"("skippedReason":"нет сведений о ссылках: откройте «Пакет» и сохраните файлы"})");

  n.save_pack();
  n.add_file("a.txt", "a");
  const auto cache = n.state->data_dir / "pack-files";
  std::ofstream(cache / kChunkA) << "old";
  age(cache / kChunkA, 3600);
  std::ofstream(cache / kChunkB) << "young";
  auto dry = n.call("chunks_gc", {{"dryRun", true}});
  EXPECT_EQ(dry.payload,
            R"({"scanned":3,"kept":1,"removed":1,"bytesFreed":3,"skippedYoung":1,"missing":0,"errors":[],"dryRun":true,)"
            R"("skippedReason":null})");
  EXPECT_TRUE(std::filesystem::exists(cache / kChunkA));
  EXPECT_EQ(n.call("chunks_gc", {{"dryRun", false}}).json()["removed"], 1);
  EXPECT_FALSE(std::filesystem::exists(cache / kChunkA));
  EXPECT_TRUE(std::filesystem::exists(cache / kChunkB));
  // The command does not record its report.
  EXPECT_FALSE(n.meta("chunks_gc_report"));

  struct Case {
    std::string stored, answer;
  } cases[] = {
      {R"({"dryRun":false,"errors":["x"],"missing":2,"skippedYoung":0,"bytesFreed":9,"removed":1,"kept":3,"scanned":4})",
       R"({"scanned":4,"kept":3,"removed":1,"bytesFreed":9,"skippedYoung":0,"missing":2,"errors":["x"],"dryRun":false,"skippedReason":null})"},
      {R"({"scanned":0,"kept":0,"removed":0,"bytesFreed":0,"skippedYoung":0,"missing":0,"errors":[],"dryRun":false,"skippedReason":"нет","extra":1})",
       R"({"scanned":0,"kept":0,"removed":0,"bytesFreed":0,"skippedYoung":0,"missing":0,"errors":[],"dryRun":false,"skippedReason":"нет"})"},
      {R"({"scanned":0,"kept":0,"removed":0,"bytesFreed":0,"skippedYoung":0,"errors":[],"dryRun":false})", "null"},
      {R"({"scanned":0,"scanned":0,"kept":0,"removed":0,"bytesFreed":0,"skippedYoung":0,"missing":0,"errors":[],"dryRun":false})",
       "null"},
      {"not json", "null"},
  };
  for (const auto& c : cases) {
    n.set_meta("chunks_gc_report", c.stored);
    EXPECT_EQ(n.call("chunks_gc_last").payload, c.answer) << c.stored;
  }
}

TEST(GcCommands, IpfsPinsWithTheSealedToken) {
  PackNode n;
  auto none = n.call("ipfs_gc", {{"dryRun", false}, {"repoGc", true}});
  EXPECT_EQ(none.json()["skippedReason"], "хранилище не настроено");
  ASSERT_TRUE(n.keyed("blob_set", {{"kind", "local"}, {"dir", "/tmp/x"}}).ok);
  auto local = n.call("ipfs_gc", {{"password", nullptr}, {"dryRun", false}, {"repoGc", true}});
  ASSERT_TRUE(local.ok) << local.payload;
  EXPECT_EQ(local.json()["skippedReason"], "хранилище не IPFS (сейчас local)");

  tw::test::TinyServer api([](const std::string&) { return tw::test::ok_reply("{}"); });
  ASSERT_TRUE(n.keyed("blob_set", {{"kind", "ipfs"}, {"api", api.url("")}, {"token", "tok-1"}}).ok);
  n.set_meta("pack_chunks", R"({"packId":"p","chunks":[")" + kChunkA + R"("]})");
  n.set_meta("ipfs_pinned", R"([")" + kChunkA + R"(",")" + kChunkB + R"("])");

  auto dry = n.call("ipfs_gc", {{"dryRun", true}, {"repoGc", true}});
  ASSERT_TRUE(dry.ok) << dry.payload;
  EXPECT_EQ(dry.payload, R"({"api":")" + api.url("") +
                             R"(","recorded":2,"referenced":1,"kept":1,"unpinned":1,"repoGc":false,"errors":[],"dryRun":true,"skippedReason":null})");
  EXPECT_EQ(api.hits(), 0);

  auto real = n.call("ipfs_gc", {{"dryRun", false}, {"repoGc", true}});
  ASSERT_TRUE(real.ok) << real.payload;
  EXPECT_EQ(real.json()["unpinned"], 1);
  EXPECT_EQ(real.json()["repoGc"], true);
  EXPECT_EQ(api.hits(), 2);
  EXPECT_NE(api.last_request().find("/api/v0/repo/gc"), std::string::npos);
  EXPECT_NE(api.last_request().find("Bearer tok-1"), std::string::npos);
  EXPECT_EQ(n.meta("ipfs_pinned"), R"([")" + kChunkA + R"("])");
}
