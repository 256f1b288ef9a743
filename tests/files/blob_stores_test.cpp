#include <gtest/gtest.h>

#include "../support/loopback_socket.hpp"
#include "../support/temp_dir.hpp"
#include "../support/tiny_http_server.hpp"
#include "db/open.hpp"
#include "db/meta.hpp"
#include "files/blob_config.hpp"
#include "files/blob_store.hpp"
#include "files/ipfs_store.hpp"
#include "files/s3_store.hpp"
#include "files/transfer.hpp"
#include "crypto/aead.hpp"
#include "util/encoding.hpp"
#include "util/fs.hpp"

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

using namespace tw;

namespace {

Db open_store_db(const twtest::TempDir& d) {
  auto db = db_open(d.path / "t.db");
  EXPECT_TRUE(db.ok());
  EXPECT_TRUE(migrate_schema(*db).ok());
  return std::move(*db);
}

}  // namespace

TEST(BlobConfig, ReadingRules) {
  auto c = blob_config_from_text(R"({"kind":"s3"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->region, "us-east-1");
  EXPECT_EQ(c->prefix, "tarnwick-chunks/");
  EXPECT_TRUE(c->path_style && c->pin && !c->presign);
  EXPECT_EQ(c->presign_secs, 604800u);
  for (const char* bad : {R"({"kind":"s3","pin":"yes"})", R"({"kind":"s3","kind":"local"})", R"({"kind":"s3"} x)",
                          R"({"kind":null})", R"({"presignSecs":-1})"})
    EXPECT_FALSE(blob_config_from_text(bad)) << bad;
  auto round = blob_config_from_text(blob_config_to_text(*c));
  ASSERT_TRUE(round);
  EXPECT_EQ(blob_config_to_text(*round), blob_config_to_text(*c));
}

TEST(BlobConfig, SecretsSealedAndKept) {
  twtest::TempDir d;
  Db db = open_store_db(d);
  Secret32 id, other;
  id.data()[0] = 1;
  other.data()[0] = 2;
  BlobConfig c = default_blob_config();
  c.kind = "s3";
  ASSERT_TRUE(save_blob_config(db, id, c, "SECRET-KEY", "").ok());
  auto stored = meta_get(db, kBlobStoreKey);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->find("SECRET-KEY"), std::string::npos);
  auto loaded = load_blob_config(db, id);
  ASSERT_TRUE(loaded.ok() && *loaded);
  EXPECT_EQ((*loaded)->second.secret_key, "SECRET-KEY");
  // A save without secrets keeps the sealed ones.
  ASSERT_TRUE(save_blob_config(db, id, (*loaded)->first, "", "").ok());
  EXPECT_EQ(*meta_get(db, kBlobStoreKey), *stored);
  auto wrong = load_blob_config(db, other);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(),
            "секреты хранилища запечатаны другим ключом и этим ключом узла не открываются (ключ сменился?) — введите "
            "заново секретный ключ или токен, если они были заданы");
}

// The passwords in a store's URLs are sealed with its key and token: the record shows them
// hidden, the URLs come back whole under the identity, a record written before keeps its URLs,
// and a URL changed since its password was sealed is not given the old password back.
TEST(BlobConfig, UrlPasswordsSealedOlderRecordsRead) {
  twtest::TempDir d;
  Db db = open_store_db(d);
  Secret32 id;
  id.data()[0] = 7;
  BlobConfig c = default_blob_config();
  c.kind = "ipfs";
  // Whole passwords with a "-", which the base64 of the sealed members never holds.
  const char* const passwords[] = {"Zq9-endpoint", "Zq9-base", "Zq9-api", "Zq9-gateway", "Zq9-proxy"};
  c.endpoint = "http://key:Zq9-endpoint@127.0.0.1:2";
  c.base = "http://user:Zq9-base@127.0.0.1:1/pin";
  c.api = "http://op:Zq9-api@127.0.0.1:3";
  c.gateway = "http://Zq9-gateway@127.0.0.1:4";
  c.proxy = "http://px:Zq9-proxy@127.0.0.1:5";
  const BlobConfig whole = c;
  ASSERT_TRUE(save_blob_config(db, id, c, "", "TOKEN-1").ok());
  const std::string stored = *meta_get(db, kBlobStoreKey);
  for (const char* password : passwords) EXPECT_EQ(stored.find(password), std::string::npos) << password << ": " << stored;
  auto plain = read_blob_config(db);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->base, "http://user:***@127.0.0.1:1/pin");
  EXPECT_EQ(plain->gateway, "http://***@127.0.0.1:4");
  auto loaded = load_blob_config(db, id);
  ASSERT_TRUE(loaded.ok() && *loaded) << (loaded ? "" : loaded.error());
  for (auto field : {&BlobConfig::endpoint, &BlobConfig::base, &BlobConfig::api, &BlobConfig::gateway, &BlobConfig::proxy})
    EXPECT_EQ((*loaded)->first.*field, whole.*field);
  EXPECT_EQ((*loaded)->second.token, "TOKEN-1");

  // A save of the loaded record without new secrets keeps the sealed text as it was.
  ASSERT_TRUE(save_blob_config(db, id, (*loaded)->first, "", "").ok());
  EXPECT_EQ(*meta_get(db, kBlobStoreKey), stored);
  // The base changed to another host: its old password is not put back.
  BlobConfig moved = (*loaded)->first;
  moved.base = "http://user:***@127.0.0.9:1/pin";
  ASSERT_TRUE(meta_set(db, kBlobStoreKey, blob_config_to_text([&] {
                BlobConfig r = *read_blob_config(db);
                r.base = moved.base;
                return r;
              }())).ok());
  auto reread = load_blob_config(db, id);
  ASSERT_TRUE(reread.ok() && *reread);
  EXPECT_EQ((*reread)->first.base, "http://user:***@127.0.0.9:1/pin");
  EXPECT_EQ((*reread)->first.api, whole.api);
  // A URL with an "@" in its path keeps its host when shown; a record an older save wrote
  // shows it hidden up to its last "@" and still finds the URL.
  BlobConfig at_path = (*loaded)->first;
  at_path.base = "http://user:Zq9-base@127.0.0.1:1/a@b";
  ASSERT_TRUE(save_blob_config(db, id, at_path, "", "").ok());
  BlobConfig older = *read_blob_config(db);
  EXPECT_EQ(older.base, "http://user:***@127.0.0.1:1/a@b");
  older.base = "http://user:***@b";
  ASSERT_TRUE(meta_set(db, kBlobStoreKey, blob_config_to_text(older)).ok());
  auto legacy = load_blob_config(db, id);
  ASSERT_TRUE(legacy.ok() && *legacy);
  EXPECT_EQ((*legacy)->first.base, at_path.base);
  // URLs without a password leave nothing sealed once the key and token are gone too.
  BlobConfig bare = default_blob_config();
  bare.kind = "http";
  bare.base = "http://127.0.0.1:1/pin";
  bare.secret_nonce = (*reread)->first.secret_nonce;
  bare.secret_enc = (*reread)->first.secret_enc;
  ASSERT_TRUE(save_blob_config(db, id, bare, "", "").ok());
  auto kept = load_blob_config(db, id);
  ASSERT_TRUE(kept.ok() && *kept);
  EXPECT_EQ((*kept)->second.token, "TOKEN-1");
  EXPECT_TRUE((*kept)->second.urls.empty());

  // A record written before URLs were sealed: its URL read as stored, sealed on the next save.
  BlobConfig old = default_blob_config();
  old.kind = "http";
  old.base = "http://user:Zq9-old@127.0.0.1:1/pin";
  ASSERT_TRUE(meta_set(db, kBlobStoreKey, blob_config_to_text(old)).ok());
  auto old_loaded = load_blob_config(db, id);
  ASSERT_TRUE(old_loaded.ok() && *old_loaded);
  EXPECT_EQ((*old_loaded)->first.base, old.base);
  ASSERT_TRUE(save_blob_config(db, id, (*old_loaded)->first, "", "").ok());
  EXPECT_EQ(meta_get(db, kBlobStoreKey)->find("Zq9-old"), std::string::npos);
  EXPECT_EQ((*load_blob_config(db, id))->first.base, old.base);
}

TEST(BlobConfig, Descriptors) {
  BlobConfig c;
  c.kind = "http";
  c.base = "http://x/pin//";
  EXPECT_EQ(dump_compact(serialize_store_descriptor(store_descriptor_of(c))), R"({"base":"http://x/pin","kind":"http"})");
  c.kind = "local";
  c.dir = "/d";
  EXPECT_EQ(dump_compact(serialize_store_descriptor(store_descriptor_of(c))), R"({"dir":"/d","kind":"local"})");
  c.kind = "other";
  EXPECT_EQ(dump_compact(serialize_store_descriptor(store_descriptor_of(c))), R"({"kind":"other"})");
}

TEST(BlobStore, OpenChecksAndUriEncode) {
  Secrets s;
  BlobConfig c;
  c.kind = "Local";
  EXPECT_EQ(open_blob_store(c, s).error(), "неизвестный вид хранилища: Local");
  c.kind = "local";
  c.dir = "   ";
  EXPECT_EQ(open_blob_store(c, s).error(), "не задана папка локального хранилища (blob-set --kind local --dir …)");
  c.kind = "s3";
  EXPECT_EQ(open_blob_store(c, s).error(), "для S3 нужны --endpoint и --bucket");
  c.kind = "http";
  EXPECT_EQ(open_blob_store(c, s).error(), "для HTTP-пина нужен --base");
  c.kind = "ipfs";
  EXPECT_EQ(open_blob_store(c, s).error(), "для IPFS нужен --api (Kubo HTTP API, например http://127.0.0.1:5001)");
  EXPECT_EQ(uri_encode("a/b c~é", false), "a/b%20c~%C3%A9");
  EXPECT_EQ(uri_encode("a/b", true), "a%2Fb");
}

TEST(BlobStore, LocalFolder) {
  twtest::TempDir d;
  LocalStore store((d.path / "new" / "dir").string());
  const std::string id(64, 'a');
  EXPECT_FALSE(store.exists(id));
  ASSERT_TRUE(store.put(id, "bytes").ok());
  EXPECT_EQ(*store.get(id), "bytes");
  EXPECT_FALSE(store.put("../escape", "x").ok());
  EXPECT_EQ(store.unpin(id).error(), "хранилище не поддерживает unpin");
  EXPECT_TRUE(store.gc().ok());
  EXPECT_FALSE(*store.presign(id, 10));
}

TEST(BlobStore, HttpPinRequests) {
  test::TinyServer server([](const std::string&) { return test::ok_reply("stored"); });
  HttpPinStore store(server.url("/pin"), "", "", StoreLimits{});
  ASSERT_TRUE(store.get("a/b").ok());
  const std::string req = server.last_request();
  EXPECT_NE(req.find("GET /pin/a%2Fb "), std::string::npos);
  EXPECT_NE(req.find("content-type: application/octet-stream"), std::string::npos);
  EXPECT_EQ(req.find("authorization"), std::string::npos);
  test::TinyServer missing([](const std::string&) { return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"; });
  HttpPinStore gone(missing.url(), "t", "", StoreLimits{});
  EXPECT_EQ(gone.get("x").error(), "HTTP-пин GET x: HTTP status 404");
  EXPECT_FALSE(gone.exists("x"));
}

TEST(S3, AwsPresignedExample) {
  S3Fields f;
  f.endpoint = "https://examplebucket.s3.amazonaws.com";
  f.region = "us-east-1";
  f.bucket = "examplebucket";
  f.access_key = "AKIAIOSFODNN7EXAMPLE";
  f.secret_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  f.path_style = false;
  S3Store store(f, StoreLimits{});
  auto url = store.presign_at("test.txt", 86400, 1369353600);  // 2013-05-24T00:00:00Z
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(*url,
            "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential="
            "AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-"
            "Expires=86400&X-Amz-SignedHeaders=host&X-Amz-Signature="
            "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
  EXPECT_NE(store.presign_at("x", 0, 0)->find("X-Amz-Expires=1&"), std::string::npos);
  EXPECT_NE(store.presign_at("x", 1000000, 0)->find("X-Amz-Expires=604800&"), std::string::npos);
}

// The node's header and query signatures at a fixed time against botocore's own signers.
TEST(S3, SignaturesMatchBotocore) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  twtest::TempDir dir("tw-boto");
  const int64_t at = 1767225600;  // 2026-01-01T00:00:00Z
  struct Case {
    S3Fields f;
    const char* id;
    const char* method;
    std::string body;
    uint64_t secs;
  };
  auto fields = [](const char* endpoint, const char* region, const char* bucket, const char* prefix, bool path_style) {
    S3Fields f;
    f.endpoint = endpoint;
    f.region = region;
    f.bucket = bucket;
    f.prefix = prefix;
    f.access_key = "AKIDTARNWICKTEST";
    f.secret_key = "s3cr3t/Key+with=chars";
    f.path_style = path_style;
    return f;
  };
  const std::string id = std::string(64, 'a');
  std::vector<Case> cases = {
      {fields("http://127.0.0.1:9000", "us-east-1", "tarnwick", "tarnwick-chunks", true), id.c_str(), "PUT", "sealed bytes", 3600},
      {fields("http://127.0.0.1:9000", "us-east-1", "tarnwick", "tarnwick-chunks", true), id.c_str(), "GET", "", 604800},
      {fields("https://bucket.s3.example.com:443", "eu-central-1", "bucket", "my files/x", false), id.c_str(), "GET", "", 1},
      {fields("http://S3.Example.COM:8080/base", "", "b-1", "", true), id.c_str(), "PUT", std::string(1000, '\x7f'), 86400},
  };
  nlohmann::json input = nlohmann::json::array();
  std::vector<std::pair<S3Signed, std::string>> ours;
  for (const auto& c : cases) {
    S3Store store(c.f, StoreLimits{});
    auto sig = store.sign_headers(c.method, store.object_path(c.id), sha256_hex(c.body), at);
    ASSERT_TRUE(sig.ok()) << sig.error();
    auto link = store.presign_at(c.id, c.secs, at);
    ASSERT_TRUE(link.ok()) << link.error();
    input.push_back({{"url", sig->url}, {"method", c.method}, {"body", hex_encode(as_bytes(c.body))}, {"region", c.f.region},
                     {"access", c.f.access_key}, {"secret", c.f.secret_key}, {"secs", c.secs}});
    ours.emplace_back(*sig, *link);
  }
  const auto in_path = dir.path / "in.json";
  const auto script = dir.path / "boto.py";
  ASSERT_TRUE(write_file_atomic(in_path, input.dump(), 0600).ok());
  ASSERT_TRUE(write_file_atomic(script, R"(import datetime, json, sys, types
import botocore.auth as auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
class Fixed(datetime.datetime):
    @classmethod
    def utcnow(cls):
        return cls(2026, 1, 1, 0, 0, 0)
auth.datetime = types.SimpleNamespace(datetime=Fixed, timezone=datetime.timezone, timedelta=datetime.timedelta)
out = []
for c in json.load(open(sys.argv[1])):
    creds = Credentials(c["access"], c["secret"])
    req = AWSRequest(method=c["method"], url=c["url"], data=bytes.fromhex(c["body"]))
    auth.S3SigV4Auth(creds, "s3", c["region"]).add_auth(req)
    q = AWSRequest(method="GET", url=c["url"])
    auth.S3SigV4QueryAuth(creds, "s3", c["region"], expires=c["secs"]).add_auth(q)
    out.append({"authorization": req.headers["Authorization"], "date": req.headers["X-Amz-Date"],
                "sha": req.headers["X-Amz-Content-SHA256"], "presigned": q.url})
print(json.dumps(out))
)", 0600).ok());
  const std::string cmd = "/usr/bin/python3 " + script.string() + " " + in_path.string() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << text;
  auto boto = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(boto.is_array() && boto.size() == cases.size()) << text;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [sig, link] = ours[i];
    EXPECT_EQ(sig.headers[0].second, boto[i]["date"].get<std::string>()) << i;
    EXPECT_EQ(sig.headers[1].second, boto[i]["sha"].get<std::string>()) << i;
    EXPECT_EQ(sig.headers[2].second, boto[i]["authorization"].get<std::string>()) << i;
    EXPECT_EQ(link, boto[i]["presigned"].get<std::string>()) << i;
  }
}

TEST(S3, UrlNormalisation) {
  auto u = s3_parse_url("HTTP://Example.COM:80", "/b/k");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->text, "http://example.com/b/k");
  EXPECT_EQ(u->host, "example.com");
  auto p = s3_parse_url("http://127.0.0.1:9000", "/b/./x/../k");
  EXPECT_EQ(p->host, "127.0.0.1:9000");
  EXPECT_EQ(p->path, "/b/k");
  EXPECT_TRUE(s3_parse_url("not a url", "/b").error().starts_with("endpoint not a url: "));
}

// A store endpoint or proxy with user information never shows it in a description or message.
TEST(Stores, EndpointsAndProxiesHideUserinfo) {
  StoreLimits limits;
  EXPECT_EQ(HttpPinStore("https://pin:s3cret@pins.example/api", "", "", limits).describe(),
            "HTTP-пин https://pin:***@pins.example/api");
  IpfsFields ipfs;
  ipfs.api = "http://tok3n@127.0.0.1:5001";
  EXPECT_EQ(IpfsStore(ipfs, limits).describe(), "IPFS http://***@127.0.0.1:5001");
  S3Fields s3;
  s3.endpoint = "https://AKID:s3cret@s3.example";
  s3.bucket = "b";
  EXPECT_EQ(S3Store(s3, limits).describe(), "S3 https://AKID:***@s3.example/b");
  // A presigned link goes to grantees: the endpoint's user information stays behind.
  auto link = S3Store(s3, limits).presign_at(std::string(64, 'a'), 60, 0);
  ASSERT_TRUE(link.ok()) << link.error();
  EXPECT_TRUE(link->starts_with("https://s3.example/b/")) << *link;
  EXPECT_EQ(link->find("s3cret"), std::string::npos) << *link;
  auto bad = s3_parse_url("https://AKID:s3cret@[::1", "/b");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().starts_with("endpoint https://AKID:***@[::1: ")) << bad.error();
  auto agent = http_agent("socks9://user:s3cret@proxy.example:1080");
  ASSERT_FALSE(agent.ok());
  EXPECT_EQ(agent.error().find("s3cret"), std::string::npos) << agent.error();
  EXPECT_TRUE(agent.error().starts_with("прокси socks9://user:***@proxy.example:1080: ")) << agent.error();
}

TEST(Ipfs, ChunkCid) {
  EXPECT_EQ(*chunk_cid(std::string(64, '0')), "QmNLei78zWmzUdbeRB3CiUfAizWUrbeeZh5K1rhAQKCh51");
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(*chunk_cid(abc), "QmatYkNGZnELf8cAGdyJpUca2PyY4szai3RHyyWofNY1pY");
  EXPECT_TRUE(chunk_cid(std::string(63, '0')).error().starts_with("chunk id: "));
  EXPECT_EQ(chunk_cid(std::string(62, '0')).error(), "chunk id должен быть sha256 (32 байта)");
  EXPECT_EQ(*cid_multihash(*chunk_raw_cid(abc)), *cid_multihash(*chunk_cid(abc)));
}

TEST(Ipfs, AddAnswer) {
  EXPECT_EQ(*ipfs_add_answer_cid("progress\n{\"Bytes\":1}\r\n{\"Name\":\"x\",\"Hash\":\"Qm1\"}\n{\"Hash\":\"Qm2\"}"), "Qm1");
  EXPECT_EQ(*ipfs_add_answer_cid(R"({"Key":"bafk","Size":3})"), "bafk");
  EXPECT_EQ(ipfs_add_answer_cid("{}").error(), "IPFS add: в ответе нет Hash: {}");
}

TEST(Ipfs, NodeDownOrGarbage) {
  IpfsFields f;
  test::RefusedPort refusing;
  f.api = "http://127.0.0.1:" + std::to_string(refusing.port);
  StoreLimits limits;
  limits.request_timeout = std::chrono::milliseconds(1500);
  IpfsStore down(f, limits);
  const std::string id(64, 'a');
  auto got = down.get(id);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().starts_with("IPFS cat: ")) << got.error();
  EXPECT_TRUE(got.error().ends_with("; гейтвей не задан"));
  test::TinyServer garbage([](const std::string&) { return test::ok_reply("not json"); });
  f.api = "http://127.0.0.1:" + std::to_string(garbage.port());
  IpfsStore g(f, limits);
  EXPECT_EQ(g.put(id, "x").error(), "IPFS add: в ответе нет Hash: not json");
  test::TinyServer slow([](const std::string&) { return test::ok_reply("x"); }, test::kNoReply);
  f.api = "http://127.0.0.1:" + std::to_string(slow.port());
  IpfsStore s(f, limits);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.ensure().error().starts_with("IPFS API "));
  // The request's time-out ended it (the server never answers), with slack for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, limits.request_timeout + std::chrono::seconds(4));
}

TEST(Transfer, SettingsAndPresets) {
  twtest::TempDir d;
  Db db = open_store_db(d);
  const std::pair<const char*, uint64_t> cases[] = {{"0", 1}, {"17", 16}, {" 5 ", 5}, {"+7", 7}, {"-3", 4}, {"ab", 4}, {"", 4}};
  for (const auto& [text, want] : cases) {
    ASSERT_TRUE(meta_set(db, "download_workers", text).ok());
    EXPECT_EQ(read_worker_count(db, "download_workers"), want) << text;
  }
  ASSERT_TRUE(meta_set(db, "rate_limit_kbps", "250000").ok());
  EXPECT_EQ(read_rate_limit(db), 100000u);
  EXPECT_EQ(*set_rate_limit(db, 250000), 100000u);
  EXPECT_EQ(parse_workers_preset(" ЭКОНОМНО "), std::make_pair(uint64_t{1}, uint64_t{2}));
  EXPECT_EQ(parse_workers_preset(" low "), std::make_pair(uint64_t{1}, uint64_t{2}));
  EXPECT_FALSE(parse_workers_preset("turbo"));
  EXPECT_EQ(recommend_workers(3.4 * 1024), 3u);
  EXPECT_EQ(recommend_workers(0.4 * 1024), 1u);
  EXPECT_EQ(recommend_workers(2.5 * 1024), 3u);
}

TEST(Transfer, RateLimiterAndPool) {
  // Each run counted from a start given, so no time passing between two clock reads counts.
  const auto start = std::chrono::steady_clock::now();
  RateLimiter slow(1, start);  // 125 bytes per second
  EXPECT_DOUBLE_EQ(slow.due_wait(500, start + std::chrono::seconds(1)), 3.0);
  EXPECT_EQ(RateLimiter(250).rate(), 31250.0);
  EXPECT_LE(RateLimiter(1).due_wait(1u << 30, std::chrono::steady_clock::now()), 120.0);
  EXPECT_EQ(RateLimiter(0).due_wait(1u << 30, std::chrono::steady_clock::now()), 0.0);
  // 8000 kbit/s is 1 MB/s for the run as a whole: 10 MB in 40 transfers, from one worker or
  // from eight at once, is due 10 s after the start.
  const auto t0 = std::chrono::steady_clock::now();
  RateLimiter shared(8000, t0);
  double last = 0;
  for (int i = 0; i < 40; ++i) last = shared.due_wait(250000, t0 + std::chrono::milliseconds(i));
  EXPECT_NEAR(last, 10.0 - 0.039, 1e-9);

  twtest::TempDir d;
  LocalStore store((d.path / "s").string());
  std::vector<UploadJob> jobs;
  for (char c : std::string("0123456789")) jobs.push_back({std::string(64, c), std::string(10, c)});
  jobs[3].chunk_id = "bad";
  RateLimiter none(0);
  auto out = run_upload_workers(8, std::move(jobs), store, none);
  ASSERT_EQ(out.size(), 10u);
  int failed = 0;
  for (const auto& o : out) failed += !o.result;
  EXPECT_EQ(failed, 1);
  EXPECT_TRUE(store.exists(std::string(64, '9')));
}

TEST(Upload, WorkersReadTheirChunks) {
  twtest::TempDir d;
  // The whole-file read: the size cap, and the errors of read_file.
  const std::string at_cap(kMaxSealedChunk, 'a');
  ASSERT_TRUE(write_file_atomic(d.path / "cap", at_cap));
  ASSERT_TRUE(write_file_atomic(d.path / "over", at_cap + "b"));
  ASSERT_TRUE(write_file_atomic(d.path / "empty", ""));
  EXPECT_EQ(*read_whole_file(d.path / "cap", kMaxSealedChunk), at_cap);
  EXPECT_EQ(*read_whole_file(d.path / "empty", kMaxSealedChunk), "");
  for (const char* name : {"over", "missing", "."}) {
    auto ours = read_whole_file(d.path / name, kMaxSealedChunk);
    auto theirs = read_file(d.path / name, kMaxSealedChunk);
    ASSERT_FALSE(ours);
    EXPECT_EQ(ours.error(), theirs.error()) << name;
  }
  // The reused buffer: a short file after a long one gives only its own bytes, and the errors
  // are the same.
  std::string buffer;
  ASSERT_TRUE(write_file_atomic(d.path / "short", "xyz"));
  for (const char* name : {"cap", "short", "empty", "over", "missing", ".", "cap"}) {
    auto whole = read_whole_file(d.path / name, kMaxSealedChunk);
    auto into = read_whole_file_into(d.path / name, kMaxSealedChunk, buffer);
    ASSERT_EQ(whole.ok(), into.ok()) << name;
    if (whole) {
      EXPECT_EQ(*into, *whole) << name;
    } else {
      EXPECT_EQ(into.error(), whole.error()) << name;
    }
  }
  EXPECT_EQ(buffer.size(), kMaxSealedChunk + 1);
  EXPECT_EQ(*read_whole_file_into(d.path / "short", 3, buffer), "xyz");
  EXPECT_EQ(read_whole_file_into(d.path / "short", 2, buffer).error(), read_file(d.path / "short", 2).error());

  // Jobs naming a source file: read by the worker, a read failure sends nothing.
  LocalStore store((d.path / "s").string());
  const std::string body = "chunk bytes";
  const std::string id = sha256_hex(body);
  ASSERT_TRUE(write_file_atomic(d.path / id, body));
  std::vector<UploadJob> jobs{{id, "", d.path / id}, {std::string(64, 'e'), "", d.path / "missing"}};
  RateLimiter none(0);
  auto out = run_upload_workers(2, std::move(jobs), store, none);
  ASSERT_EQ(out.size(), 2u);
  for (const auto& o : out) {
    EXPECT_EQ(o.read_failed, o.chunk_id != id);
    EXPECT_EQ(o.result.ok(), o.chunk_id == id);
  }
  EXPECT_EQ(*store.get(id), body);
  EXPECT_FALSE(store.exists(std::string(64, 'e')));
}
