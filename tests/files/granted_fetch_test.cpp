// Fetch of granted files: grant checks, sources (cache, presigned link, store), resumption,
// hostile indexes and the isolation of the node's own store secrets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "../support/temp_dir.hpp"
#include "../support/tiny_http_server.hpp"
#include "crypto/aead.hpp"
#include "db/meta.hpp"
#include "db/open.hpp"
#include "exchange/approval.hpp"
#include "exchange/grant_format.hpp"
#include "exchange/grant_journal.hpp"
#include "exchange/granted_fetch.hpp"
#include "files/blob_config.hpp"
#include "files/chunks.hpp"
#include "files/pack_files.hpp"
#include "files/upload.hpp"
#include "pack/ops.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

using namespace tw;
namespace fsys = std::filesystem;

namespace {

Db open_fetch_db(const fsys::path& p) {
  auto db = db_open(p);
  EXPECT_TRUE(db && migrate_schema(*db));
  return std::move(*db);
}
KeyPair key_of(uint8_t b) {
  uint8_t raw[32];
  std::fill(raw, raw + 32, b);
  return *KeyPair::from_secret(raw);
}
std::string fetch_pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7 + seed) & 0xff);
  return s;
}
std::string slurp(const fsys::path& p) { return *read_file(p); }
std::vector<std::string> listing(const fsys::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fsys::recursive_directory_iterator(dir)) out.push_back(fsys::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A candidate with a pack, files uploaded to a local folder store, and an employer.
struct Pair {
  twtest::TempDir d{"tw-granted"};
  KeyPair cand = key_of(7);
  KeyPair emp = key_of(9);
  Db cdb = open_fetch_db(d.path / "c.db");
  Db edb = open_fetch_db(d.path / "e.db");
  fsys::path cdata = d.path / "cand";
  fsys::path edata = d.path / "emp";
  fsys::path store = d.path / "store";
  fsys::path out = d.path / "out";
  std::map<std::string, std::string> plain;  // file name -> bytes
  std::vector<FileEntry> entries;

  Pair() {
    fsys::create_directories(cdata);
    fsys::create_directories(edata);
    EXPECT_TRUE(save_pack(cdb, cdata, cand.secret(), {{"summary", "s"}}));
    EXPECT_TRUE(meta_set(edb, "rate_limit_kbps", "0"));
    EXPECT_TRUE(meta_set(cdb, "rate_limit_kbps", "0"));
  }
  FileEntry add(const std::string& name, std::string bytes) {
    fsys::path in = d.path / "in";
    fsys::create_directories(in);
    std::ofstream(in / "src.bin", std::ios::binary) << bytes;
    auto e = add_pack_file(cdb, cdata, cand.secret(), in / "src.bin", name, std::nullopt, {}, "file");
    EXPECT_TRUE(e) << e.error();
    plain[name] = std::move(bytes);
    entries.push_back(*e);
    return *e;
  }
  void upload() {
    BlobConfig c = default_blob_config();
    c.dir = store.string();
    ASSERT_TRUE(save_blob_config(cdb, cand.secret(), c, "", ""));
    auto r = upload_pack_files(cdb, cdata, cand.secret());
    ASSERT_TRUE(r) << r.error();
  }
  std::string grant(const std::vector<std::string>& scope, const std::optional<std::vector<std::string>>& files,
                    int64_t ttl = 3600) {
    auto m = pack_manifest_from_file(cdata);
    auto g = build_grant(cdata, cand, pubkey_hex(emp), m->id, scope, ttl, files);
    EXPECT_TRUE(g) << g.error();
    EXPECT_TRUE(upsert_grant(edb, g->payload, "received", "active"));
    return g->payload.id;
  }
  Result<std::vector<FetchedFile>> fetch(const std::string& id, FetchOptions o = {}) {
    return fetch_granted_files(edb, edata, emp, cdata / "pack.enc.json", id, out, o);
  }
};

}  // namespace

TEST(GrantedFetch, WholeFilesRangesCacheAndNames) {
  Pair p;
  p.add("../cv.pdf", fetch_pattern(600000, 1));        // 3 chunks
  FileEntry big = p.add("a\\b.bin", fetch_pattern(1200000, 2));  // 5 chunks
  p.add("..", "");                                 // no chunks
  p.upload();
  const std::string gid = p.grant({"files"}, std::vector<std::string>{p.entries[0].id, big.id + ":2-3", p.entries[2].id});
  auto r = p.fetch(gid);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].name, "../cv.pdf");
  EXPECT_EQ(slurp(p.out / "cv.pdf"), p.plain["../cv.pdf"]);
  EXPECT_EQ((*r)[0].path, (p.out / "cv.pdf").string());
  // The range 2-3 of the second file, named after it.
  const FetchedFile& part = r->at(1);
  EXPECT_TRUE(part.partial);
  EXPECT_EQ(part.range_start, 2u);
  EXPECT_EQ(part.range_end, 3u);
  EXPECT_EQ(part.chunks, 2u);
  EXPECT_EQ(slurp(p.out / "a_b.bin.part-2-3"), p.plain["a\\b.bin"].substr(2 * kChunkSize, 2 * kChunkSize));
  EXPECT_EQ(r->at(2).path, (p.out / "file").string());
  EXPECT_EQ(r->at(2).range_end, r->at(2).range_start);
  EXPECT_EQ(listing(p.out), (std::vector<std::string>{"a_b.bin.part-2-3", "cv.pdf", "file"}));

  // Again without the store: every chunk comes from the cache; a damaged cache file is refetched.
  fsys::path cache = chunk_cache_dir(p.edata);
  std::ofstream(cache / p.entries[0].chunks[0], std::ios::binary) << "garbage";
  auto store_copy = p.d.path / "store-away";
  fsys::rename(p.store, store_copy);
  auto offline = p.fetch(gid);
  ASSERT_FALSE(offline);
  EXPECT_FALSE(fsys::exists(cache / p.entries[0].chunks[0]));  // the damaged copy is gone
  fsys::rename(store_copy, p.store);
  ASSERT_TRUE(p.fetch(gid));
  fsys::remove_all(p.store);
  auto cached = p.fetch(gid);
  ASSERT_TRUE(cached) << cached.error();
  EXPECT_EQ(slurp(p.out / "cv.pdf"), p.plain["../cv.pdf"]);
}

TEST(GrantedFetch, GrantChecks) {
  Pair p;
  p.add("x.txt", "hello");
  p.upload();
  EXPECT_EQ(p.fetch("nope").error(), "грант не найден в журнале — сначала grants-fetch");
  const std::string gid = p.grant({"summary"}, std::nullopt);
  EXPECT_EQ(p.fetch(gid).error(), "грант не включает секцию files (кандидат не разрешил файлы)");
  ASSERT_TRUE(db_exec(p.edb, "UPDATE grants SET payload = '' WHERE id = ?1", gid));
  EXPECT_EQ(p.fetch(gid).error(), "в журнале нет полезной нагрузки гранта");
  ASSERT_TRUE(db_exec(p.edb, "UPDATE grants SET payload = '{}' WHERE id = ?1", gid));
  EXPECT_EQ(p.fetch(gid).error().rfind("грант в журнале не читается: ", 0), 0u);

  // The employer key in capitals still matches; another key, or an expired grant, does not.
  auto m = pack_manifest_from_file(p.cdata);
  auto g = build_grant(p.cdata, p.cand, pubkey_hex(p.emp), m->id, {"files"}, 3600, std::nullopt);
  ASSERT_TRUE(g);
  GrantPayload upper = g->payload;
  std::transform(upper.employer.begin(), upper.employer.end(), upper.employer.begin(), ::toupper);
  ASSERT_TRUE(upsert_grant(p.edb, upper, "received", "active"));
  auto whole = p.fetch(upper.id);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(slurp(p.out / "x.txt"), "hello");
  GrantPayload other = g->payload;
  other.id = "other";
  other.employer = pubkey_hex(p.cand);
  ASSERT_TRUE(upsert_grant(p.edb, other, "received", "active"));
  EXPECT_EQ(p.fetch("other").error(), "грант выдан другому ключу");
  GrantPayload old = g->payload;
  old.id = "old";
  old.expiresAt = unix_now() - 5;
  ASSERT_TRUE(upsert_grant(p.edb, old, "received", "active"));
  EXPECT_EQ(p.fetch("old").error(), "срок гранта истёк");
}

TEST(GrantedFetch, FailedFileStopsLaterOnes) {
  Pair p;
  p.add("one.txt", "first");
  p.add("two.txt", "second");
  p.add("three.txt", "third");
  p.upload();
  auto index = load_file_index(p.cdata, p.cand.secret());
  ASSERT_TRUE(index);
  index->files[1].sha256 = std::string(64, '0');
  ASSERT_TRUE(save_file_index(p.cdb, p.cdata, p.cand.secret(), *index));
  const std::string gid = p.grant({"files"}, std::nullopt);
  EXPECT_EQ(p.fetch(gid).error(), "sha256 файла «two.txt» не сходится");
  EXPECT_TRUE(fsys::exists(p.out / "one.txt"));
  EXPECT_FALSE(fsys::exists(p.out / "two.txt"));
  EXPECT_FALSE(fsys::exists(p.out / "three.txt"));
}

TEST(GrantedFetch, HostileIndex) {
  Pair p;
  p.add("same.txt", "A");
  p.add("sub/same.txt", "B");
  p.upload();
  // Two entries with one name: both written, neither over the other.
  auto r = p.fetch(p.grant({"files"}, std::nullopt));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(slurp(r->at(0).path), "A");
  EXPECT_EQ(slurp(r->at(1).path), "B");
  EXPECT_NE(r->at(0).path, r->at(1).path);
  EXPECT_EQ(fsys::path(r->at(1).path).parent_path(), p.out);

  // Traversal chunk ids are refused before any path is built.
  auto index = load_file_index(p.cdata, p.cand.secret());
  ASSERT_TRUE(index);
  fsys::create_directories(p.d.path / "victim");
  std::ofstream(p.d.path / "victim" / "keep", std::ios::binary) << "keep";
  for (std::string bad : {std::string("../victim/keep"), std::string(64, 'A'), std::string("/etc/passwd")}) {
    FileIndex hostile = *index;
    hostile.files[0].chunks = {bad};
    ASSERT_TRUE(save_file_index(p.cdb, p.cdata, p.cand.secret(), hostile));
    fsys::remove_all(p.out);
    auto bad_fetch = p.fetch(p.grant({"files"}, std::nullopt));
    ASSERT_FALSE(bad_fetch);
    EXPECT_EQ(bad_fetch.error(), "в индексе недопустимый chunk id: нужны 64 строчные шестнадцатеричные цифры");
    EXPECT_FALSE(fsys::exists(p.out / "same.txt"));
  }
  EXPECT_EQ(slurp(p.d.path / "victim" / "keep"), "keep");
}

TEST(GrantedFetch, SafeFileNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"../x.pdf", "x.pdf"}, {"a\\b.txt", "a_b.txt"}, {"..", "file"},       {"", "file"},   {"dir/", "dir"},
      {"/", "file"},         {"x/..", "file"},        {"tab\tname", "tab_name"}, {".", "file"}, {"ok.txt", "ok.txt"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(safe_file_name(in), want) << in;
  EXPECT_EQ(safe_file_name(std::string_view("a\0b", 3)), "a_b");

  // Hidden names are made visible; C1 and bidirectional controls count as control characters,
  // other characters (a no-break space, Cyrillic) stay.
  const std::pair<const char*, const char*> shown[] = {
      {".bashrc", "_.bashrc"},
      {"dir/.profile", "_.profile"},
      {"...", "_..."},
      {"a\u009b31mb", "a_31mb"},                   // CSI
      {"x\u0080\u009fy\u0085", "x__y_"},          // the ends of the C1 range, NEL
      {"\u202etxt.exe", "_txt.exe"},               // right-to-left override
      {"a\u061cb\u200ec\u200fd", "a_b_c_d"},     // letter marks
      {"\u202a\u202d\u2066\u2069.pdf", "____.pdf"},  // embeddings, isolates
      {"\u00a0резюме\u2065.txt", "\u00a0резюме\u2065.txt"},
  };
  for (auto [in, want] : shown) EXPECT_EQ(safe_file_name(in), want) << in;

  // Long names fit a file name (255 bytes), cut on a character boundary, keeping the extension.
  std::string cyrillic;
  for (int i = 0; i < 3000; ++i) cyrillic += "я";
  struct Long {
    std::string in, suffix, tail;  // tail: how the result ends
    std::size_t bytes;
  };
  const Long longs[] = {
      {std::string(5000, 'a') + ".pdf", "", std::string(10, 'a') + ".pdf", 255},
      {cyrillic + ".txt", "", "яя.txt", 254},  // one more byte would split a letter
      {std::string(300, 'b'), "", "bbb", 255},
      {"a." + std::string(300, 'e'), "", "eee", 255},  // too long to be an extension
      {std::string(400, 'c') + ".tar.gz", ".part-2-3", "c.gz.part-2-3", 255},
      {"short.pdf", "-2", "short.pdf-2", 11},
  };
  for (const Long& l : longs) {
    const std::string got = l.suffix.empty() ? safe_file_name(l.in) : fit_file_name(l.in, l.suffix);
    EXPECT_EQ(got.size(), l.bytes) << l.in.size();
    EXPECT_TRUE(got.ends_with(l.tail)) << got;
    EXPECT_TRUE(is_valid_utf8(got)) << got;
  }
}

// Granted files with names of thousands of characters are written under cut names, each its own
// file, owner-only.
TEST(GrantedFetch, LongNamesAreCutAndFilesOwnerOnly) {
  Pair p;
  const std::string pdf = std::string(5000, 'a') + ".pdf";
  std::string cyrillic;
  for (int i = 0; i < 2500; ++i) cyrillic += "ж";
  p.add(pdf, "A");
  p.add(pdf, "B");
  p.add(cyrillic + ".txt", "C");
  p.upload();
  auto r = p.fetch(p.grant({"files"}, std::nullopt));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 3u);
  const char* const ext[] = {".pdf", ".pdf", ".txt"};
  const char* const body[] = {"A", "B", "C"};
  for (std::size_t i = 0; i < 3; ++i) {
    const fsys::path path = r->at(i).path;
    const std::string name = path.filename().string();
    EXPECT_LE(name.size(), kMaxFileNameBytes);
    EXPECT_TRUE(name.find(ext[i]) != std::string::npos) << name;
    EXPECT_TRUE(is_valid_utf8(name));
    EXPECT_EQ(slurp(path), body[i]);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_NE(r->at(0).path, r->at(1).path);
}

namespace {

// A chunk sealed for the link tests, and a context without a store.
struct LinkCase {
  twtest::TempDir d{"tw-link"};
  std::string chunk = fetch_pattern(70000, 3);
  std::string id = sha256_hex(chunk);
  FileIndex index;
  DownloadContext ctx;
  LinkCase() {
    ctx.cache_dir = d.path / "cache";
    ctx.index = &index;
  }
  fsys::path part() const { return ctx.cache_dir / (id + ".part"); }
};

std::string reply(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}
// Headers then the body, closed without a declared length.
std::string cut_reply(const std::string& body) { return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body; }

}  // namespace

TEST(GrantedFetch, PresignedResumeAndFailover) {
  LinkCase c;
  {  // A transfer cut in the middle is kept as ".part"; the next run asks for the rest and appends the 206.
    test::TinyServer first([&](const std::string&) {
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.chunk.size()) + "\r\n\r\n" + c.chunk.substr(0, 1000);
    });
    c.index.presigned[c.id] = first.url("/chunk?sig=1");
    auto r = fetch_chunk({0, 0, c.id}, c.ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("presigned-ссылка не сработала (presigned GET: ", 0), 0u) << r.error();
    EXPECT_EQ(slurp(c.part()), c.chunk.substr(0, 1000));
    fsys::remove(c.part());
  }
  {  // A body that ends short without a declared length: the same resumption.
    test::TinyServer first([&](const std::string&) { return cut_reply(c.chunk.substr(0, 1000)); });
    c.index.presigned[c.id] = first.url("/chunk?sig=1");
    auto r = fetch_chunk({0, 0, c.id}, c.ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("presigned-ссылка не сработала (чанк {} скачан не полностью (1000 байт, sha256 не сходится)), а своё хранилище не настроено", c.id));
    EXPECT_EQ(slurp(c.part()).size(), 1000u);
  }
  {
    test::TinyServer rest([&](const std::string&) {
      return reply(206, c.chunk.substr(1000),
                   fmt::format("Content-Range: bytes 1000-{}/{}\r\n", c.chunk.size() - 1, c.chunk.size()));
    });
    c.index.presigned[c.id] = rest.url("/chunk");
    auto r = fetch_chunk({0, 0, c.id}, c.ctx);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.chunk);
    EXPECT_NE(rest.last_request().find("Range: bytes=1000-"), std::string::npos);
    EXPECT_FALSE(fsys::exists(c.part()));
    EXPECT_EQ(slurp(c.ctx.cache_dir / c.id), c.chunk);
  }
  fsys::remove(c.ctx.cache_dir / c.id);
  {  // A server ignoring Range: its 200 replaces the part.
    ASSERT_TRUE(write_file_atomic(c.part(), "stale-bytes"));
    test::TinyServer whole([&](const std::string&) { return reply(200, c.chunk); });
    c.index.presigned[c.id] = whole.url("/");
    auto r = fetch_chunk({0, 0, c.id}, c.ctx);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.chunk);
    EXPECT_NE(whole.last_request().find("Range: bytes=11-"), std::string::npos);
  }
  fsys::remove(c.ctx.cache_dir / c.id);
  {  // A complete body with the wrong hash is not kept for resumption.
    ASSERT_TRUE(write_file_atomic(c.part(), "x"));
    test::TinyServer wrong([&](const std::string&) { return reply(200, "not the chunk"); });
    c.index.presigned[c.id] = wrong.url("/");
    ASSERT_FALSE(fetch_chunk({0, 0, c.id}, c.ctx));
    EXPECT_FALSE(fsys::exists(c.part()));
  }
  {  // More than the largest sealed chunk, a 403, and a hang: each an error, nothing cached.
    test::TinyServer flood([&](const std::string&) { return reply(200, std::string(kMaxSealedChunk + 1, 'x')); });
    c.index.presigned[c.id] = flood.url("/");
    auto r = fetch_chunk({0, 0, c.id}, c.ctx);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("presigned GET: "), std::string::npos);
    test::TinyServer denied([&](const std::string&) { return reply(403, "no"); });
    c.index.presigned[c.id] = denied.url("/");
    EXPECT_EQ(fetch_chunk({0, 0, c.id}, c.ctx).error(),
              "presigned-ссылка не сработала (presigned GET: HTTP status 403), а своё хранилище не настроено");
    test::TinyServer slow([&](const std::string&) { return reply(200, c.chunk); }, test::kNoReply);
    c.index.presigned[c.id] = slow.url("/");
    c.ctx.link_timeout = std::chrono::milliseconds(200);
    EXPECT_FALSE(fetch_chunk({0, 0, c.id}, c.ctx));
    EXPECT_FALSE(fsys::exists(c.ctx.cache_dir / c.id));
  }
  {  // With a store the link failure falls over to it; without any link or store the message says so.
    c.ctx.link_timeout = std::chrono::milliseconds(120000);
    test::TinyServer denied([&](const std::string&) { return reply(403, "no"); });
    c.index.presigned[c.id] = denied.url("/");
    fsys::create_directories(c.d.path / "store");
    ASSERT_TRUE(write_file_atomic(c.d.path / "store" / c.id, c.chunk));
    LocalStore store((c.d.path / "store").string());
    c.ctx.store = &store;
    auto r = fetch_chunk({0, 0, c.id}, c.ctx);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.chunk);
    c.ctx.store = nullptr;
    c.index.presigned.clear();
    fsys::remove(c.ctx.cache_dir / c.id);
    EXPECT_EQ(fetch_chunk({0, 0, c.id}, c.ctx).error(), "чанков нет ни в кэше, ни в хранилище (индекс без store)");
  }
}

TEST(GrantedFetch, ForeignStoreGetsNoOwnSecrets) {
  std::string seen;
  std::mutex mu;
  test::TinyServer s3([&](const std::string& req) {
    std::lock_guard g(mu);
    seen += req;
    return reply(404, "");
  });
  BlobConfig own = default_blob_config();
  own.kind = "s3";
  own.endpoint = s3.url("");
  own.bucket = "mine";
  own.access_key = "AKOWNKEY";
  own.proxy = "";
  Secrets secrets("OWN-SECRET", "OWN-TOKEN");
  const std::string id(64, 'a');

  StoreDescriptor same = store_descriptor_of(own);
  auto mine = open_index_store(same, own, secrets);
  ASSERT_TRUE(mine && *mine);
  (void)(*mine)->get(id);
  EXPECT_NE(seen.find("Credential=AKOWNKEY/"), std::string::npos);

  seen.clear();
  StoreDescriptor other = same;
  other.bucket = "theirs";
  auto foreign = open_index_store(other, own, secrets);
  ASSERT_TRUE(foreign && *foreign);
  (void)(*foreign)->get(id);
  EXPECT_NE(seen.find("/theirs/"), std::string::npos);
  EXPECT_EQ(seen.find("AKOWNKEY"), std::string::npos);

  // An HTTP pin or IPFS descriptor of a peer gets no bearer token.
  seen.clear();
  StoreDescriptor pin;
  pin.kind = "http";
  pin.base = s3.url("/pins");
  auto pinned = open_index_store(pin, own, secrets);
  ASSERT_TRUE(pinned);
  (void)(*pinned)->get(id);
  StoreDescriptor ipfs;
  ipfs.kind = "ipfs";
  ipfs.api = s3.url("");
  ipfs.gateway = s3.url("");
  auto node = open_index_store(ipfs, own, secrets);
  ASSERT_TRUE(node);
  (void)(*node)->get(id);
  EXPECT_EQ(seen.find("OWN-TOKEN"), std::string::npos);
  EXPECT_EQ(seen.find("uthorization: Bearer"), std::string::npos);
  EXPECT_FALSE(*open_index_store(std::nullopt, own, secrets));
}

// A store's user information stays with its owner: the owner's uploads carry it, a granted
// index names the store without it (also when the pack's index was saved with it), and the
// employer reaches the store without it, also through an index handed out with it before.
TEST(GrantedFetch, StorePasswordStaysWithTheOwner) {
  std::mutex mu;
  std::map<std::string, std::string> objects;
  std::vector<std::string> heads;
  test::TinyServer pin([&](const std::string& req) {
    std::lock_guard g(mu);
    const std::size_t end = req.find("\r\n\r\n");
    const std::string head = req.substr(0, end);
    heads.push_back(head);
    const std::size_t from = head.find(' ') + 1;
    const std::string path = head.substr(from, head.find(' ', from) - from);
    if (head.rfind("PUT ", 0) == 0) {
      objects[path] = req.substr(end + 4);
      return reply(200, "");
    }
    auto it = objects.find(path);
    return it == objects.end() ? reply(404, "") : reply(200, it->second);
  });
  // (requests with the owner's credentials, all requests) since the last call.
  auto authorized = [&] {
    std::lock_guard g(mu);
    std::size_t n = 0;
    for (const auto& h : heads) n += h.find("Authorization: Basic ") != std::string::npos;
    const std::pair<std::size_t, std::size_t> seen(n, heads.size());
    heads.clear();
    return seen;
  };
  auto stored = [&](const std::string& path) {
    std::lock_guard g(mu);
    return objects[path];
  };
  using Seen = std::pair<std::size_t, std::size_t>;
  const std::string public_base = "http://127.0.0.1:" + std::to_string(pin.port()) + "/pins";
  // A user name as long as the password: the index's keys and ids never hold either by chance.
  const std::string base = "http://pinowner4Kq7Zx:Zq9secret@127.0.0.1:" + std::to_string(pin.port()) + "/pins";

  Pair p;
  FileEntry cv = p.add("cv.txt", fetch_pattern(5000, 3));
  BlobConfig own = default_blob_config();
  own.kind = "http";
  own.base = base + "/";
  ASSERT_TRUE(save_blob_config(p.cdb, p.cand.secret(), own, "", ""));
  auto up = upload_pack_files(p.cdb, p.cdata, p.cand.secret());
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(authorized(), Seen(1, 1));

  auto granted_index = [&] {
    auto m = pack_manifest_from_file(p.cdata);
    auto g = build_grant(p.cdata, p.cand, pubkey_hex(p.emp), m->id, {"files"}, 3600, std::vector{cv.id});
    EXPECT_TRUE(g) << g.error();
    EXPECT_TRUE(upsert_grant(p.edb, g->payload, "received", "active"));
    auto text = open_grant_file_index(p.emp.secret(), g->payload);
    EXPECT_TRUE(text) << text.error();
    return std::pair(g->payload.id, text.value_or(""));
  };
  auto [gid, index] = granted_index();
  EXPECT_EQ(index.find("Zq9secret"), std::string::npos) << index;
  EXPECT_EQ(index.find("pinowner4Kq7Zx"), std::string::npos) << index;
  EXPECT_NE(index.find("\"base\":\"" + public_base + "\""), std::string::npos) << index;
  auto r = p.fetch(gid);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(slurp(p.out / "cv.txt"), p.plain["cv.txt"]);
  EXPECT_EQ(authorized(), Seen(0, 1));

  // A pack index saved with the user information still grants without it.
  auto saved = load_file_index(p.cdata, p.cand.secret());
  ASSERT_TRUE(saved);
  saved->store->base = base;
  ASSERT_TRUE(save_file_index(p.cdb, p.cdata, p.cand.secret(), *saved));
  EXPECT_EQ(granted_index().second.find("Zq9secret"), std::string::npos);

  // An index handed out with it reaches the store by its public part; the owner's own store,
  // named either way, keeps its credentials.
  StoreDescriptor old;
  old.kind = "http";
  old.base = base;
  auto foreign = open_index_store(old, std::nullopt, std::nullopt);
  ASSERT_TRUE(foreign && *foreign);
  EXPECT_EQ((*foreign)->get(cv.chunks[0]).value_or(""), stored("/pins/" + cv.chunks[0]));
  EXPECT_EQ(authorized(), Seen(0, 1));
  for (const std::string& named : {base, public_base}) {
    old.base = named;
    auto mine = open_index_store(old, own, Secrets{});
    ASSERT_TRUE(mine && *mine);
    EXPECT_TRUE((*mine)->get(cv.chunks[0]));
    EXPECT_EQ(authorized(), Seen(1, 1)) << named;
  }
}

TEST(GrantedFetch, DownloadWorkersReportEveryChunk) {
  // Chunks in the store, one only in the cache, one missing and one bad id; every job gets its
  // own outcome whatever the number of workers, and fetched chunks land in the cache.
  twtest::TempDir d{"tw-workers"};
  fsys::create_directories(d.path / "store");
  LocalStore store((d.path / "store").string());
  std::vector<std::string> chunks;
  for (unsigned i = 0; i < 9; ++i) chunks.push_back(fetch_pattern(1000 + 300 * i, i));
  std::vector<DownloadJob> jobs;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::string id = sha256_hex(chunks[i]);
    if (i != 4) {
      ASSERT_TRUE(store.put(id, chunks[i]));
    }
    jobs.push_back({i / 3, i % 3, id});
  }
  jobs.push_back({3, 0, "not-an-id"});
  const std::string missing = sha256_hex(std::string("missing"));
  jobs.push_back({3, 1, missing});
  FileIndex index;
  for (uint64_t workers : {1u, 3u, 16u}) {
    SCOPED_TRACE(workers);
    DownloadContext ctx;
    ctx.cache_dir = d.path / fmt::format("cache-{}", workers);
    ctx.index = &index;
    ctx.store = &store;
    ASSERT_TRUE(verify_and_cache_chunk(ctx.cache_dir, sha256_hex(chunks[4]), chunks[4]));
    for (bool keep : {true, false}) {
      auto out = run_download_workers(workers, jobs, ctx, keep);
      ASSERT_EQ(out.size(), jobs.size());
      std::sort(out.begin(), out.end(), [](const DownloadOutcome& a, const DownloadOutcome& b) {
        return std::pair(a.file_pos, a.chunk_pos) < std::pair(b.file_pos, b.chunk_pos);
      });
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        ASSERT_TRUE(out[i].result) << out[i].result.error();
        EXPECT_EQ(std::pair(out[i].file_pos, out[i].chunk_pos), std::pair(i / 3, i % 3));
        EXPECT_EQ(out[i].bytes, chunks[i].size());
        EXPECT_EQ(*out[i].result, keep ? chunks[i] : std::string());
        EXPECT_EQ(slurp(ctx.cache_dir / sha256_hex(chunks[i])), chunks[i]);
      }
      EXPECT_EQ(out[9].result.error(), "в индексе недопустимый chunk id: нужны 64 строчные шестнадцатеричные цифры");
      ASSERT_FALSE(out[10].result);
      EXPECT_NE(out[10].result.error().find(missing), std::string::npos) << out[10].result.error();
      EXPECT_EQ(out[10].bytes, 0u);
    }
  }
}

TEST(GrantedFetch, LinkBytesTheCacheRefusesFallOverToTheStore) {
  // The link serves the right bytes but the cache cannot take them (a folder holds the name):
  // the store is tried next, and its own failure to cache is named beside the link's.
  LinkCase c;
  test::TinyServer whole([&](const std::string&) { return reply(200, c.chunk); });
  c.index.presigned[c.id] = whole.url("/");
  fsys::create_directories(c.ctx.cache_dir / c.id / "x");
  fsys::create_directories(c.d.path / "store");
  LocalStore store((c.d.path / "store").string());
  ASSERT_TRUE(store.put(c.id, c.chunk));
  auto r = fetch_chunk({0, 0, c.id}, c.ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("presigned-ссылка не сработала (", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("а своё хранилище не настроено"), std::string::npos) << r.error();
  c.ctx.store = &store;
  r = fetch_chunk({0, 0, c.id}, c.ctx);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("); своё хранилище: "), std::string::npos) << r.error();
  fsys::remove_all(c.ctx.cache_dir / c.id);
  r = fetch_chunk({0, 0, c.id}, c.ctx);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(slurp(c.ctx.cache_dir / c.id), c.chunk);
}

// A granted file never replaces a file of the output folder, not even a hidden one or a link:
// it takes the next free numbered name, the number before the extension.
TEST(GrantedFetch, ExistingFilesAreNeverReplaced) {
  Pair p;
  p.add("existing.txt", "granted one");
  p.add(".bashrc", "granted rc");
  p.add("link.txt", "granted link");
  p.add("archive.tar.gz", "granted archive");
  p.upload();
  fsys::create_directories(p.out);
  std::ofstream(p.out / "existing.txt") << "mine";
  std::ofstream(p.out / "existing-2.txt") << "mine too";
  std::ofstream(p.out / "archive.tar.gz") << "my archive";
  std::ofstream(p.out / ".bashrc") << "my rc";
  std::ofstream(p.d.path / "victim") << "victim";
  fsys::create_symlink(p.d.path / "victim", p.out / "link.txt");

  const std::string gid = p.grant({"files"}, std::nullopt);
  auto r = p.fetch(gid);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ(r->at(0).path, (p.out / "existing-3.txt").string());
  EXPECT_EQ(r->at(1).path, (p.out / "_.bashrc").string());
  EXPECT_EQ(r->at(2).path, (p.out / "link-2.txt").string());
  EXPECT_EQ(r->at(3).path, (p.out / "archive-2.tar.gz").string());
  EXPECT_EQ(slurp(p.out / "existing.txt"), "mine");
  EXPECT_EQ(slurp(p.out / "existing-2.txt"), "mine too");
  EXPECT_EQ(slurp(p.out / "archive.tar.gz"), "my archive");
  EXPECT_EQ(slurp(p.out / ".bashrc"), "my rc");
  EXPECT_TRUE(fsys::is_symlink(p.out / "link.txt"));
  EXPECT_EQ(slurp(p.d.path / "victim"), "victim");
  EXPECT_EQ(slurp(r->at(0).path), "granted one");
  EXPECT_EQ(slurp(r->at(1).path), "granted rc");
  EXPECT_EQ(slurp(r->at(2).path), "granted link");
  EXPECT_EQ(slurp(r->at(3).path), "granted archive");

  // A second fetch keeps the first one's files and writes beside them.
  auto again = p.fetch(gid);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->at(0).path, (p.out / "existing-4.txt").string());
  EXPECT_EQ(again->at(1).path, (p.out / "_.bashrc-2").string());
  EXPECT_EQ(again->at(3).path, (p.out / "archive-3.tar.gz").string());
  EXPECT_EQ(slurp(p.out / "existing-3.txt"), "granted one");
  EXPECT_EQ(slurp(again->at(0).path), "granted one");
  EXPECT_EQ(listing(p.out).size(), 13u);  // 5 of ours and 8 fetched, no temporary file left
}

// Where the number of a taken name goes: before the extension, a hidden name's or an
// extension-less one's at the end; the name stays within a file name's length.
TEST(GrantedFetch, NumberedNamesKeepTheExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"CV.pdf", "CV-2.pdf"},
      {"existing.txt", "existing-2.txt"},
      {"archive.tar.gz", "archive-2.tar.gz"},
      {"backup.TAR.XZ", "backup-2.TAR.XZ"},
      {"notes.old.txt", "notes.old-2.txt"},
      {"_.bashrc", "_.bashrc-2"},
      {"_..", "_..-2"},
      {"_.tar.gz", "_.tar.gz-2"},
      {"file", "file-2"},
      {"Makefile.", "Makefile.-2"},
      {"v1.2 final", "v1.2 final-2"},
      {"a_b.bin.part-2-3", "a_b.bin.part-2-3-2"},
      {"резюме.docx", "резюме-2.docx"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(numbered_file_name(in, 2), want) << in;

  std::string cyrillic;
  for (int i = 0; i < 127; ++i) cyrillic += "я";  // 254 bytes
  const std::pair<std::string, std::string> longs[] = {
      {std::string(251, 'a') + ".pdf", "a-12.pdf"},
      {cyrillic, "я-12"},
      {std::string(250, 'c') + ".tar.gz", "c-12.tar.gz"},
  };
  for (const auto& [in, tail] : longs) {
    const std::string got = numbered_file_name(in, 12);
    EXPECT_LE(got.size(), kMaxFileNameBytes) << got;
    EXPECT_GE(got.size(), kMaxFileNameBytes - 1) << got;
    EXPECT_TRUE(got.ends_with(tail)) << got;
    EXPECT_TRUE(is_valid_utf8(got)) << got;
  }
}

// What killed fetches leave in the output folder (temporary files of our naming) goes at the
// next fetch into it; nothing else there is touched, and no link is followed.
TEST(GrantedFetch, StaleTempFilesAreRemovedAtTheNextFetch) {
  Pair p;
  p.add("cv.txt", "cv");
  p.upload();
  fsys::create_directories(p.out);
  const auto plant = [&](const std::string& name, int64_t age_secs) {
    std::ofstream(p.out / name) << "partial plaintext";
    const timespec t[2] = {{unix_now() - age_secs, 0}, {unix_now() - age_secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (p.out / name).c_str(), t, 0), 0);
  };
  plant(".tw-0123456789abcdef.tmp", 3600);   // left by a kill: removed
  plant(".tw-fedcba9876543210.tmp", -3600);  // written after this run began: kept
  plant(".tw-1111111111111111.tmp", 5);      // another fetch's into this folder, being written: kept
  plant(".tw-notours.tmp", 3600);            // not our naming: kept
  plant(".tw-0123456789ABCDEF.tmp", 3600);
  plant("notes.tmp", 3600);
  fsys::create_directory(p.out / ".tw-aaaaaaaaaaaaaaaa.tmp");  // a folder: kept
  std::ofstream(p.d.path / "victim") << "victim";
  fsys::create_symlink(p.d.path / "victim", p.out / ".tw-bbbbbbbbbbbbbbbb.tmp");  // a link: kept, not followed
  const timespec old[2] = {{unix_now() - 3600, 0}, {unix_now() - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (p.out / ".tw-bbbbbbbbbbbbbbbb.tmp").c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (p.d.path / "victim").c_str(), old, 0), 0);

  auto r = p.fetch(p.grant({"files"}, std::nullopt));
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> names;
  for (const auto& e : fsys::directory_iterator(p.out)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_TRUE(fsys::is_symlink(p.out / ".tw-bbbbbbbbbbbbbbbb.tmp"));
  EXPECT_EQ(names, (std::vector<std::string>{".tw-0123456789ABCDEF.tmp", ".tw-1111111111111111.tmp",
                                                      ".tw-aaaaaaaaaaaaaaaa.tmp",
                                                      ".tw-bbbbbbbbbbbbbbbb.tmp", ".tw-fedcba9876543210.tmp",
                                                      ".tw-notours.tmp", "cv.txt", "notes.tmp"}));
  EXPECT_EQ(slurp(p.d.path / "victim"), "victim");
}
