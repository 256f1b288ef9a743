// Sealed chunks, the file index and the pack file operations.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "bin/twctl/command.hpp"
#include "crypto/aead.hpp"
#include "db/meta.hpp"
#include "db/open.hpp"
#include "files/blob_config.hpp"
#include "files/chunks.hpp"
#include "files/gc.hpp"
#include "files/pack_files.hpp"
#include "files/upload.hpp"
#include "pack/ops.hpp"
#include "files/rotate.hpp"
#include "files/transfer.hpp"
#include "keystore/keystore.hpp"
#include "util/fs.hpp"
#include "../support/temp_dir.hpp"

using namespace tw;
namespace fsys = std::filesystem;

namespace {
struct TempDir : twtest::TempDir {
  TempDir() : twtest::TempDir("tw-pack-files") {}
};
// An in-memory database lives as long as its connection, so each caller gets a fresh schema that
// leaves nothing on disk.
Db memory_db() {
  auto db = db_open(":memory:");
  EXPECT_TRUE(db && migrate_schema(*db));
  return std::move(*db);
}
// One byte repeated 32 times: the same argument gives the same secret on each run, and different
// arguments give keys that differ in every byte.
Secret32 pack_secret(uint8_t b) {
  uint8_t raw[32];
  std::fill(raw, raw + 32, b);
  return Secret32(raw);
}
// Byte i is (i * 131 + i / 7) mod 256: 0 at i = 0, 131 at 1, 6 at 2, 150 at 7. Without the i / 7
// term the data would repeat every 256 bytes; with it the period is 1792, so a piece shifted by
// one of the chunk sizes used here does not look like its neighbour.
std::string content_pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}
fsys::path put(const fsys::path& dir, const std::string& name, const std::string& data) {
  fsys::path p = dir / name;
  // The stream is a temporary that closes at the end of this statement, so the bytes are written
  // out before the caller gets the path.
  std::ofstream(p, std::ios::binary) << data;
  return p;
}
// Returns the first column of the first row. A query with no row and a NULL value both read as
// "<null>", which is also what group_concat over an empty table would give.
std::string sql_text(Db& db, const char* sql) {
  auto st = *db.prepare(sql);
  if (!*st.step() || st.is_null(0)) return "<null>";
  return st.text(0);
}

// A node with a pack (summary only) and its inputs folder.
struct PackNode {
  // Declared first and so destroyed last: the constructor body and data() both build paths from
  // d.path.
  TempDir d;
  Db db = memory_db();
  Secret32 id = pack_secret(9);
  fsys::path in;
  PackNode() {
    in = d.path / "in";
    fsys::create_directories(in);
    fsys::create_directories(data());
    // Adding a file needs a pack that already exists (LimitsNamesAndMediaTypes checks the
    // refusal), so one section is saved before any test calls add().
    EXPECT_TRUE(save_pack(db, data(), id, {{"summary", "s"}}));
  }
  fsys::path data() const { return d.path / "data"; }
  // Writes the bytes to the inputs folder under the given name, then adds that path to the pack.
  // No display name is passed, so the entry is named after the file on disk.
  Result<FileEntry> add(const std::string& name, const std::string& bytes, const std::string& kind = "file",
                        FileLimits lim = {}, std::optional<std::string> mime = std::nullopt) {
    return add_pack_file(db, data(), id, put(in, name, bytes), std::nullopt, mime, lim, kind);
  }
};
}  // namespace

TEST(Chunks, FormatSizesAndRefusals) {
  TempDir d;
  Secret32 key = pack_secret(1);
  const std::string pid = "0123456789abcdef";
  // The sizes sit on the chunk boundary: nothing gives no chunk at all, 262144 bytes give exactly
  // one with no empty chunk after it, and one byte more gives a second chunk holding that byte.
  for (std::size_t size : {std::size_t{0}, std::size_t{262144}, std::size_t{262145}}) {
    std::string plain = content_pattern(size);
    auto ids = seal_file_chunks(key, pid, "f0000000000000001", as_bytes(plain), kChunkSize, d.path);
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->size(), size == 0 ? 0u : size == 262144 ? 1u : 2u);
    // The entry is put together by hand from what sealing returned. It carries its own key in
    // base64, so opening needs only the cache folder, the pack id and this entry.
    FileEntry e{"f0000000000000001", "file", "n", "m", size, sha256_hex(plain), kChunkSize, *ids, 0, false,
                base64_encode(key.view())};
    auto back = open_entry_chunks(d.path, pid, e, true);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
    if (size == 262145) {
      // One byte of content plus the 40 bytes of nonce and tag that every chunk carries.
      EXPECT_EQ(fsys::file_size(d.path / (*ids)[1]), 41u);
      // Each chunk id is the hash of its file, and the file opens at its index only.
      std::string c1 = *read_file(d.path / (*ids)[1]);
      EXPECT_EQ(sha256_hex(c1), (*ids)[1]);
      // Index 1 with the right pack id opens the chunk. The next two checks keep the key and
      // change the index or the pack id, and both fail, so a chunk is tied to its place and its
      // pack as well as to its key.
      EXPECT_EQ(decrypt_chunk(key.data(), pid, e.id, 1, as_bytes(c1))->size(), 1u);
      EXPECT_EQ(decrypt_chunk(key.data(), pid, e.id, 0, as_bytes(c1)).error(),
                "чанк не расшифровывается (ключ не тот или данные повреждены)");
      EXPECT_EQ(decrypt_chunk(key.data(), "fedcba9876543210", e.id, 1, as_bytes(c1)).error(),
                "чанк не расшифровывается (ключ не тот или данные повреждены)");

      FileEntry swapped = e;
      std::swap(swapped.chunks[0], swapped.chunks[1]);  // ids follow the files, indexes do not
      // Every id still matches the hash of its file, so the address check passes and the refusal
      // comes from decryption at the wrong index.
      EXPECT_EQ(open_entry_chunks(d.path, pid, swapped, true).error(),
                "чанк не расшифровывается (ключ не тот или данные повреждены)");
      std::string c0 = *read_file(d.path / (*ids)[0]);
      // Now the reverse: the list keeps its order but the two files trade contents. The name no
      // longer matches the hash, and this is reported before decryption is tried, hence the other
      // message.
      ASSERT_TRUE(write_file_atomic(d.path / (*ids)[0], c1));
      ASSERT_TRUE(write_file_atomic(d.path / (*ids)[1], c0));
      EXPECT_EQ(open_entry_chunks(d.path, pid, e, true).error(),
                "чанк " + (*ids)[0] + " не сходится по адресу (повреждён кэш)");
    }
  }
  // An empty piece still seals to the full 40 bytes of overhead and opens back to nothing. At 39
  // bytes there is no room for nonce and tag, so the length is refused with its own message.
  Bytes empty_piece = encrypt_chunk(key.data(), pid, "f1", 0, {});
  EXPECT_EQ(empty_piece.size(), 40u);
  EXPECT_EQ(decrypt_chunk(key.data(), pid, "f1", 0, empty_piece)->size(), 0u);
  empty_piece.pop_back();
  EXPECT_EQ(decrypt_chunk(key.data(), pid, "f1", 0, empty_piece).error(), "чанк повреждён (слишком короткий)");

  // Ids that are not 64 lowercase hex never become paths.
  std::string good(64, 'a');
  ASSERT_TRUE(write_file_atomic(d.path / good, "x"));
  // Each id breaks the rule in one way: uppercase letters, the right length (3 + 61 = 64) but with
  // path characters, and one character short. All get the message of a failed address check.
  for (std::string bad : {std::string(64, 'A'), std::string("../") + std::string(61, 'a'), std::string(63, 'a')}) {
    FileEntry e{"f1", "file", "n", "m", 1, "", kChunkSize, {bad}, 0, false, base64_encode(key.view())};
    EXPECT_EQ(open_entry_chunks(d.path, pid, e, false).error(), "чанк " + bad + " не сходится по адресу (повреждён кэш)");
  }
  // This id is well formed, so it gets as far as the file system. The system's own text follows
  // the message, so the test compares only the prefix: rfind with position 0 returns 0 just when
  // the string starts with it.
  FileEntry missing{"f1", "file", "n", "m", 1, "", kChunkSize, {std::string(64, 'b')}, 0, false, base64_encode(key.view())};
  EXPECT_EQ(open_entry_chunks(d.path, pid, missing, true).error().rfind("чанк " + std::string(64, 'b') + " не найден в кэше: ", 0), 0u);
  // The file named by good holds one byte, and its name is not its hash. With the last argument
  // false the mismatch is not what gets reported; the piece is refused for being shorter than 40
  // bytes.
  FileEntry short_chunk = missing;
  short_chunk.chunks = {good};
  EXPECT_EQ(open_entry_chunks(d.path, pid, short_chunk, false).error(), "чанк повреждён (слишком короткий)");
  // Four letters are valid base64 but decode to 3 bytes, not a 32-byte key. Three letters lack
  // padding and fail earlier, in the base64 decoder, whose text is passed on.
  EXPECT_EQ(decode_file_key("AAAA").error(), "ключ файла повреждён");
  EXPECT_EQ(decode_file_key("AAA").error(), "ключ файла: неверное дополнение base64 (Invalid padding)");
}

TEST(Chunks, ResealChunkByChunk) {
  TempDir d;
  Secret32 key = pack_secret(1), fresh = pack_secret(2);
  const std::string pid = "0123456789abcdef";
  // Cut at 1000 bytes this makes three pieces of 1000, 1000 and 500, so the last one is shorter
  // than the rest.
  const std::string plain = content_pattern(2500);
  auto ids = seal_file_chunks(key, pid, "f0000000000000001", as_bytes(plain), 1000, d.path);
  ASSERT_TRUE(ids);
  FileEntry e{"f0000000000000001", "file", "n", "m", plain.size(), sha256_hex(plain), 1000, *ids, 0, false,
              base64_encode(key.view())};
  // Counts every entry in the folder, whatever its name, so a temp file left behind would change
  // the number as well as a chunk would.
  auto files_in_cache = [&] { return std::distance(fsys::directory_iterator(d.path), fsys::directory_iterator()); };

  // Pieces of another split, or a chunk that is not there: nothing done, the caller opens the whole.
  const auto before = files_in_cache();
  // The result has three outcomes: an error, success with no value when the pieces cannot be
  // reused as they are, and success with the new ids. Here the first dereference passes the error
  // layer and has_value() asks about the second.
  EXPECT_FALSE(reseal_entry_chunks(d.path, pid, e, fresh, 700)->has_value());
  FileEntry gone = e;
  gone.chunks[1] = std::string(64, 'b');
  EXPECT_FALSE(reseal_entry_chunks(d.path, pid, gone, fresh, 1000)->has_value());
  EXPECT_EQ(files_in_cache(), before);

  // Re-sealed at the same indexes under the new key: the file opens whole and checked.
  auto again = reseal_entry_chunks(d.path, pid, e, fresh, 1000);
  // Both layers are checked before use: again is the result, *again the optional, **again the list
  // of ids.
  ASSERT_TRUE(again && *again) << (again ? "" : again.error());
  ASSERT_EQ((*again)->size(), 3u);
  FileEntry rotated = e;
  // Chunks and key have to change together, since the new chunks open only under the new key. The
  // old chunks are still in the cache, as the read of the original chunk 1 below shows.
  rotated.chunks = **again;
  rotated.key = base64_encode(fresh.view());
  auto back = open_entry_chunks(d.path, pid, rotated, true);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(std::string(back->begin(), back->end()), plain);

  // A chunk that does not open fails the whole re-seal, which leaves no new chunk behind.
  std::string c1 = *read_file(d.path / (*ids)[1]);
  // One flipped bit in the middle chunk. Chunk 0 still opens, so the count below would show a
  // re-sealed chunk 0 that was left behind when chunk 1 failed.
  c1[100] ^= 1;
  ASSERT_TRUE(write_file_atomic(d.path / (*ids)[1], c1));
  const auto with_rotated = files_in_cache();
  EXPECT_EQ(reseal_entry_chunks(d.path, pid, e, fresh, 1000).error(),
            "чанк не расшифровывается (ключ не тот или данные повреждены)");
  EXPECT_EQ(files_in_cache(), with_rotated);
}

TEST(Chunks, ManyChunksLandWholeAndLinkedFolderIsRefused) {
  TempDir d;
  Secret32 key = pack_secret(1), fresh = pack_secret(2);
  const std::string pid = "0123456789abcdef";
  // More chunks than may wait for the disk at once: every one in place, no temp file left.
  const std::string plain = content_pattern(30000);
  auto ids = seal_file_chunks(key, pid, "f0000000000000001", as_bytes(plain), 100, d.path);
  ASSERT_TRUE(ids) << ids.error();
  ASSERT_EQ(ids->size(), 300u);
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : fsys::directory_iterator(d.path)) out.insert(e.path().filename().string());
    return out;
  };
  std::set<std::string> sealed(ids->begin(), ids->end());
  // Comparing sets of names catches a missing chunk and a leftover temp file alike, which a count
  // could miss if one made up for the other.
  EXPECT_EQ(names(), sealed);
  FileEntry e{"f0000000000000001", "file", "n", "m", plain.size(), sha256_hex(plain), 100, *ids, 0, false,
              base64_encode(key.view())};
  auto again = reseal_entry_chunks(d.path, pid, e, fresh, 100);
  ASSERT_TRUE(again && *again);
  std::set<std::string> both = sealed;
  both.insert((*again)->begin(), (*again)->end());
  // 300 old and 300 new ids with none in common. Re-sealing adds files and deletes none, so
  // dropping the old chunks is left to the caller.
  EXPECT_EQ(both.size(), 600u);
  EXPECT_EQ(names(), both);
  e.chunks = **again;
  e.key = base64_encode(fresh.view());
  auto back = open_entry_chunks(d.path, pid, e, true);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(std::string(back->begin(), back->end()), plain);

  // A cache folder that is a symbolic link: refused, nothing written behind it.
  fsys::create_directories(d.path / "victim");
  fsys::create_directory_symlink(d.path / "victim", d.path / "linked");
  // The link leads to a real, writable folder, so an ordinary open would succeed. The error must
  // name the link itself, and the emptiness check on the target shows that the refusal came before
  // any write.
  auto refused = seal_file_chunks(key, pid, "f0000000000000001", as_bytes(plain), 1000, d.path / "linked");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find(": каталог " + (d.path / "linked").string() + ": " + kLinkRefused), std::string::npos)
      << refused.error();
  EXPECT_TRUE(fsys::is_empty(d.path / "victim"));
}

TEST(FileIndex, ReadingRulesAndCompactForm) {
  FileIndex idx;
  // Only the kind and the folder are set. The unset fields must be absent from the JSON, not
  // written as null.
  idx.store = StoreDescriptor{"local", std::string("/srv"), {}, {}, {}, {}, {}, {}, {}, {}, {}};
  idx.files.push_back({"f0123456789abcdef", "photo", "я.jpg", "image/jpeg", 3, "h", 262144, {"c1"}, 0, false, "k"});
  idx.note = "заметка";
  // Given as b then a but written as a then b, so the text does not depend on insertion order.
  idx.presigned = {{"b", "https://x/b"}, {"a", "https://x/a"}};
  std::string text = serialize_file_index(idx);
  // The comparison is byte for byte: it fixes the key order, leaves non-ASCII text unescaped and
  // omits the entry's two fields that are 0 and false.
  EXPECT_EQ(text,
            R"({"v":"1","store":{"kind":"local","dir":"/srv"},"files":[{"id":"f0123456789abcdef","kind":"photo",)"
            R"("name":"я.jpg","mime":"image/jpeg","size":3,"sha256":"h","chunkSize":262144,"chunks":["c1"],"key":"k"}],)"
            R"("note":"заметка","presigned":{"a":"https://x/a","b":"https://x/b"}})");
  EXPECT_EQ(serialize_file_index(parse_file_index(text)), text);

  // The one field missing here is kind, which falls back to "file". An empty version reads as "1"
  // and a null store as no store, so these are tolerated, unlike the cases below.
  const char* entry_no_kind = R"({"id":"f1","name":"n","mime":"m","size":1,"sha256":"h","chunkSize":1,"chunks":[],"key":"k"})";
  FileIndex kindless = parse_file_index(std::string(R"({"v":"","store":null,"files":[)") + entry_no_kind + "]}");
  ASSERT_EQ(kindless.files.size(), 1u);
  EXPECT_EQ(kindless.files[0].kind, "file");
  EXPECT_EQ(kindless.v, "1");
  EXPECT_FALSE(kindless.store);

  // Anything that is not an index: no files, and the text (when not blank) as the note.
  const std::string not_indexes[] = {
      "просто текст",
      R"({"files":[]})",
      R"({"v":"1","files":[{"id":"f1"}]})",
      R"({"v":"1","store":{"dir":"x"}})",
      R"({"v":"1","v":"1"})",
      R"({"v":"1"} x)",
  };
  // In turn: plain text, no version, an entry lacking its required fields, a store without a kind,
  // a repeated key, and extra text after the closing brace. One bad part rejects the whole index.
  for (const auto& t : not_indexes) {
    FileIndex i = parse_file_index(t);
    EXPECT_TRUE(i.files.empty()) << t;
    EXPECT_EQ(i.note, t);
    // Saving what was read gives a proper index with the old text kept as its note, so user text
    // is carried over, not lost.
    EXPECT_EQ(serialize_file_index(i).rfind(R"({"v":"1","files":[],"note":)", 0), 0u);
  }
  EXPECT_FALSE(parse_file_index("   \n").note);
}

// What killed chunk writes left in the cache goes where chunks are written (a file added; the
// collector, which would keep a temp file younger than its minimum age), once kStaleTempSecs
// old; a young one, a chunk and other names stay.
TEST(PackFiles, StaleChunkTempsGoWhereChunksAreWritten) {
  PackNode n;
  const fsys::path cache = chunk_cache_dir(n.data());
  fsys::create_directories(cache);
  const std::string chunk(64, 'a');
  struct Planted {
    std::string name;
    bool old, removed;
  };
  // A temp name is a dot, 64 hex characters, an optional ".part", then ".tmp-" and hex digits. The
  // rows that stay each miss one condition: too young, no temp suffix, 63 characters, "xyz" not
  // being hex, ".partial" for ".part", or not a chunk name at all.
  const Planted planted[] = {
      {"." + chunk + ".tmp-0a1b2c3d4e5f6071", true, true},
      {"." + chunk + ".part.tmp-ff", true, true},
      {"." + chunk + ".tmp-12", false, false},  // young: another program's write
      {chunk, true, false},
      {"." + chunk.substr(1) + ".tmp-12", true, false},
      {"." + chunk + ".tmp-xyz", true, false},
      {"." + chunk + ".partial.tmp-12", true, false},
      {".pack.enc.json.tmp-12", true, false},
  };
  auto plant = [&] {
    for (const auto& p : planted) {
      std::ofstream(cache / p.name) << "x";
      if (p.old) {
        // Sets access and modification time to a minute past the limit, so the result does not
        // hang on the second in which the test runs.
        const timespec t[2] = {{std::time(nullptr) - kStaleTempSecs - 60, 0}, {std::time(nullptr) - kStaleTempSecs - 60, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (cache / p.name).c_str(), t, 0), 0) << p.name;
      }
    }
  };
  plant();
  ASSERT_TRUE(n.add("a.txt", "hello"));
  // Compares "gone" with "should be gone" for each name, so a file wrongly deleted fails just like
  // one wrongly kept.
  for (const auto& p : planted) EXPECT_EQ(!fsys::exists(cache / p.name), p.removed) << "add: " << p.name;

  // The add above has already removed the two stale names, so they are planted again to give the
  // collector something to do.
  plant();
  ChunkGcReport dry = collect_chunk_garbage(n.db, n.data(), true, 600);
  EXPECT_TRUE(fsys::exists(cache / planted[0].name));  // a dry run only reports
  ChunkGcReport gc = collect_chunk_garbage(n.db, n.data(), false, 600);
  EXPECT_FALSE(gc.skipped_reason) << *gc.skipped_reason;
  for (const auto& p : planted) EXPECT_EQ(!fsys::exists(cache / p.name), p.removed) << "collector: " << p.name;
  // The dry run counts the two stale temp files. The real run has removed them by the time it
  // counts, so its number is lower by two.
  EXPECT_EQ(gc.scanned + 2, dry.scanned);
}

TEST(PackFiles, AddExportRemoveAndTheMirrors) {
  PackNode n;
  std::vector<FileEntry> added;
  for (std::size_t size : {std::size_t{0}, std::size_t{262144}, std::size_t{262145}}) {
    // The uppercase extension checks that the media type lookup ignores case.
    auto e = n.add("file" + std::to_string(size) + ".PDF", content_pattern(size));
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->mime, "application/pdf");
    EXPECT_EQ(e->id.size(), 17u);
    added.push_back(*e);
    auto out = n.d.path / ("out" + std::to_string(size));
    EXPECT_EQ(*export_pack_file(n.data(), n.id, e->id, out), size);
    EXPECT_EQ(*read_file(out), content_pattern(size));
  }
  EXPECT_EQ(added[0].chunks.size(), 0u);
  // The SHA-256 of empty input: a file without chunks still has a real content hash.
  EXPECT_EQ(added[0].sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The mirror has one row per file and cid holds the first chunk only. It is empty for the empty
  // file, and the second chunk of the third file does not appear.
  EXPECT_EQ(sql_text(n.db, "SELECT group_concat(cid || ':' || state, ',') FROM pack_files"),
            ":local," + added[1].chunks[0] + ":local," + added[2].chunks[0] + ":local");
  // Upload states survive a save; pack_chunks lists every id once, sorted.
  ASSERT_TRUE(n.db.exec("UPDATE pack_files SET state = 'uploaded'"));
  std::vector<std::string> all{added[1].chunks[0], added[2].chunks[0], added[2].chunks[1]};
  std::sort(all.begin(), all.end());
  auto photo = n.add("me.png", "png", "photo");
  ASSERT_TRUE(photo) << photo.error();
  all.push_back(photo->chunks[0]);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(sql_text(n.db, "SELECT group_concat(state, ',') FROM pack_files"), "uploaded,uploaded,uploaded,local");
  // The comparison is on text, so key order matters: chunks goes in before packId, and the ids
  // must be sorted first.
  OJson pc = OJson::object();
  pc["chunks"] = all;
  pc["packId"] = read_pack_file(n.data())->id;
  EXPECT_EQ(meta_get(n.db, "pack_chunks"), dump_compact(pc));
  PackFile pf = *read_pack_file(n.data());
  ASSERT_TRUE(pf.files_stats);
  // The pack now holds four entries, but the photo is reported apart: three files, and 0 + 262144
  // + 262145 = 524289 bytes without the photo's three.
  EXPECT_EQ(pf.files_stats->count, 3u);
  EXPECT_EQ(pf.files_stats->bytes, 524289u);
  EXPECT_TRUE(pf.files_stats->has_photo);
  EXPECT_EQ(stored_pack_manifest(n.db)->sections[0].files_count, 3u);

  // A second photo replaces the first and its chunk file goes.
  auto photo2 = n.add("me2.gif", "gif", "photo");
  ASSERT_TRUE(photo2);
  EXPECT_FALSE(fsys::exists(chunk_cache_dir(n.data()) / photo->chunks[0]));
  auto report = *pack_storage_report(n.data(), n.id);
  EXPECT_EQ(report.files, 3u);
  EXPECT_EQ(report.photo->id, photo2->id);
  EXPECT_EQ(report.rows.size(), 3u);
  EXPECT_EQ((*find_photo_entry(n.data(), n.id))->id, photo2->id);

  EXPECT_EQ(remove_pack_file(n.db, n.data(), n.id, "fnosuch").error(), "файл fnosuch не найден");
  EXPECT_EQ(export_pack_file(n.data(), n.id, "fnosuch", n.d.path / "x").error(), "файл fnosuch не найден в пакете");
  auto bad_out = n.d.path / "no-dir" / "x";
  EXPECT_EQ(export_pack_file(n.data(), n.id, added[1].id, bad_out).error(),
            bad_out.string() + ": нет такого файла или каталога (No such file or directory, os error 2)");

  // A save that fails keeps the chunks of the file it was removing (the pack is already ahead).
  ASSERT_TRUE(n.db.exec("CREATE TRIGGER no_rows BEFORE INSERT ON pack_files BEGIN SELECT RAISE(ABORT, 'занято'); END"));
  EXPECT_EQ(remove_pack_file(n.db, n.data(), n.id, added[2].id).error(), "занято");
  EXPECT_TRUE(fsys::exists(chunk_cache_dir(n.data()) / added[2].chunks[1]));
  EXPECT_EQ(sql_text(n.db, "SELECT count(*) FROM pack_files"), "4");  // the old mirror, rolled back
  ASSERT_TRUE(n.db.exec("DROP TRIGGER no_rows"));
  ASSERT_TRUE(remove_pack_file(n.db, n.data(), n.id, added[1].id));
  EXPECT_FALSE(fsys::exists(chunk_cache_dir(n.data()) / added[1].chunks[0]));
  EXPECT_EQ(pack_storage_report(n.data(), n.id)->rows.size(), 1u);  // the third went with the failed save
}

TEST(PackFiles, ReSealedFilesReadLocalInBothListsUntilUploadedAgain) {
  PackNode n;
  KdfParams kdf = kdf_params_default();
  kdf.m = 8;
  kdf.t = 1;
  auto created = keystore_create(n.data(), n.id, "верный-пароль", "test", kdf);
  ASSERT_TRUE(created) << created.error();
  // Runs a command from the table in this process, on the node's own database and folder. A failed
  // command is recorded as a test failure with its name, and an empty value is returned.
  auto twctl = [&](const std::string& name, cli::OptionMap opts) {
    cli::CommandContext ctx{name, n.db, n.data(), std::move(opts)};
    auto r = cli::command_table().at(name)(ctx);
    EXPECT_TRUE(r) << name << ": " << r.error();
    return r ? *r : Json();
  };
  // The mirror's states and the report's, by file id.
  auto states = [&] {
    std::map<std::string, std::string> mirror, report;
    const Json plain = twctl("file-list", {}), full = twctl("file-list", {{"password", "верный-пароль"}});
    for (const auto& row : plain.at("rows")) mirror[row.at("id").get<std::string>()] = row.at("state");
    for (const auto& row : full.at("rows")) report[row.at("id").get<std::string>()] = row.at("state");
    EXPECT_EQ(mirror, report);
    return mirror;
  };
  auto a = n.add("a.txt", content_pattern(300000));
  auto b = n.add("b.txt", "b");
  ASSERT_TRUE(a && b);
  twctl("blob-set", {{"password", "верный-пароль"}, {"kind", "local"}, {"dir", (n.d.path / "store").string()}});
  // Puts the rate cap at its highest value, so the two uploads below are slowed as little as the
  // setting allows.
  ASSERT_TRUE(set_rate_limit(n.db, kMaxRateKbps));
  using States = std::map<std::string, std::string>;
  EXPECT_EQ(states(), (States{{a->id, "local"}, {b->id, "local"}}));
  twctl("files-upload", {{"password", "верный-пароль"}});
  EXPECT_EQ(states(), (States{{a->id, "uploaded"}, {b->id, "uploaded"}}));
  // New chunks that the store has never seen: local again, however often the index is saved.
  twctl("pack-rotate", {{"password", "верный-пароль"}, {"scope", "summary"}, {"files", ""}});
  EXPECT_EQ(states(), (States{{a->id, "local"}, {b->id, "local"}}));
  twctl("pack-set", {{"password", "верный-пароль"}, {"files", "резюме"}});
  EXPECT_EQ(states(), (States{{a->id, "local"}, {b->id, "local"}}));
  twctl("files-upload", {{"password", "верный-пароль"}});
  EXPECT_EQ(states(), (States{{a->id, "uploaded"}, {b->id, "uploaded"}}));
}

TEST(PackFiles, LimitsNamesAndMediaTypes) {
  PackNode n;
  // In order: the limit for one file, the limit for the pack's files together, and the chunk size.
  FileLimits small{100, 150, 16};
  EXPECT_TRUE(n.add("a.bin", content_pattern(100), "file", small));
  // Both limits are inclusive: 100 bytes pass and 101 do not, then 100 + 51 = 151 is refused while
  // 100 + 50 = 150 fits exactly.
  EXPECT_EQ(n.add("b.bin", content_pattern(101), "file", small).error(), "файл 101 байт превышает лимит одного файла 100 байт");
  EXPECT_EQ(n.add("c.bin", content_pattern(51), "file", small).error(), "сумма файлов превысит лимит пакета (150 байт); сейчас 100");
  EXPECT_TRUE(n.add("d.bin", content_pattern(50), "file", small));
  EXPECT_TRUE(n.add("p.jpg", content_pattern(80), "photo", small));  // the total never refuses a photo
  // The photo was let in past the total but still counts towards it: 150 + 80 = 230, so even one
  // more byte is refused.
  EXPECT_EQ(n.add("e.bin", content_pattern(1), "file", small).error(), "сумма файлов превысит лимит пакета (150 байт); сейчас 230");
  // The file limit is set above 5242880, so the photo's own limit is the one that refuses 5242881
  // bytes.
  FileLimits photo_cap{6000000, 1u << 30, 262144};
  EXPECT_EQ(n.add("big.jpg", content_pattern(5242881), "photo", photo_cap).error(),
            "файл 5242881 байт превышает лимит фотографии 5242880 байт");
  // A media type given by the caller is compared exactly, case included, while one derived from
  // the extension is not case-sensitive.
  EXPECT_EQ(n.add("caps.jpg", "x", "photo", {}, std::string("IMAGE/JPEG")).error(),
            "фотография должна быть одним из: image/jpeg, image/png, image/webp, image/gif (получено IMAGE/JPEG)");
  EXPECT_EQ(add_pack_file(n.db, n.data(), n.id, n.in, std::nullopt, std::nullopt, {}, "file").error(),
            n.in.string() + " — не файл");
  // A display name of spaces counts as none given, so the name falls back to that of the file.
  auto named = add_pack_file(n.db, n.data(), n.id, put(n.in, "имя.txt", "x"), std::string("   "), std::nullopt, {}, "file");
  EXPECT_EQ(named->name, "имя.txt");

  const std::pair<const char*, const char*> mimes[] = {
      {"a/PHOTO.JPG", "image/jpeg"}, {"x.jpeg", "image/jpeg"}, {"r.MD", "text/plain"}, {"t.tar.gz", "application/octet-stream"},
      {".hidden", "application/octet-stream"}, {"noext", "application/octet-stream"}, {"w.webp", "image/webp"},
      {"bad\xff.png", "application/octet-stream"},
  };
  // Only the part after the last dot counts, so "t.tar.gz" is looked up as gz. A leading dot does
  // not start an extension, and a name that is not valid UTF-8 gets the general type even though
  // it ends in .png.
  for (const auto& [p, want] : mimes) EXPECT_EQ(mime_from_extension(p), want) << p;

  TempDir none;
  Db db = memory_db();
  EXPECT_EQ(add_pack_file(db, none.path, n.id, put(n.in, "q.txt", "q"), {}, {}, {}, "file").error(),
            "приватный пакет ещё не создан");
}

TEST(PackRotate, EdgeCases) {
  PackNode n;
  ASSERT_TRUE(save_pack(n.db, n.data(), n.id, {{"experience", "e"}}));
  // Reuses the id 'g', so each call sets the same row back to active. Every rotation after it
  // therefore has exactly one grant to revoke.
  auto insert_grant = [&] {
    ASSERT_TRUE(n.db.exec("INSERT OR REPLACE INTO grants(id, peer_did, state, created_at, role) VALUES "
                          "('g', 'p', 'active', 't', 'issued')"));
  };
  // Default scope on a pack without files: refused, nothing rotated, nothing revoked.
  insert_grant();
  PackKeys k0 = *load_pack_keys(n.data(), n.id);
  EXPECT_EQ(rotate_pack(n.db, n.data(), n.id, all_section_ids(), false).error(), "в пакете нет файлов");
  EXPECT_EQ(hex_encode(load_pack_keys(n.data(), n.id)->keys.at("summary").view()), hex_encode(k0.keys.at("summary").view()));
  EXPECT_EQ(sql_text(n.db, "SELECT state FROM grants"), "active");

  auto f = n.add("cv.txt", content_pattern(300000));
  ASSERT_TRUE(f);
  FileIndex idx = *load_file_index(n.data(), n.id);
  // Plants a presigned link in the index and an empty presigned file beside the pack, so that the
  // rotation with files can show that both are cleared.
  idx.presigned[f->chunks[0]] = "https://s3/x";
  ASSERT_TRUE(save_file_index(n.db, n.data(), n.id, idx));
  ASSERT_TRUE(write_file_atomic(n.data() / "pack.presigned.json", "{}"));
  PackKeys k1 = *load_pack_keys(n.data(), n.id);

  // Scope summary: only its key, files alone, the grant revoked.
  auto r1 = rotate_pack(n.db, n.data(), n.id, {"summary"}, false);
  ASSERT_TRUE(r1) << r1.error();
  EXPECT_EQ(r1->rotated_sections, std::vector<std::string>{"summary"});
  EXPECT_EQ(r1->rotated_files, 0u);
  EXPECT_EQ(r1->revoked_grants, 1u);
  EXPECT_EQ(load_file_index(n.data(), n.id)->files[0].chunks, f->chunks);

  // Scope summary with the files: both, "files" appended, the files section keeps its key.
  insert_grant();
  auto r2 = rotate_pack(n.db, n.data(), n.id, {"summary"}, true);
  ASSERT_TRUE(r2) << r2.error();
  EXPECT_EQ(r2->rotated_sections, (std::vector<std::string>{"summary", "files"}));
  EXPECT_EQ(r2->rotated_files, 1u);
  // 300000 bytes are cut into 262144 and 37856, hence two chunks.
  EXPECT_EQ(r2->rotated_chunks, 2u);
  EXPECT_EQ(r2->revoked_grants, 1u);
  PackKeys k2 = *load_pack_keys(n.data(), n.id);
  // The key of the files section and the key inside each file entry are separate. Here the second
  // changes and the first does not, while the file keeps its id and its content hash.
  EXPECT_EQ(hex_encode(k2.keys.at("files").view()), hex_encode(k1.keys.at("files").view()));
  FileIndex after = *load_file_index(n.data(), n.id);
  EXPECT_EQ(after.files[0].id, f->id);
  EXPECT_EQ(after.files[0].sha256, f->sha256);
  EXPECT_NE(after.files[0].key, f->key);
  EXPECT_NE(after.files[0].chunks[0], f->chunks[0]);
  EXPECT_NE(after.files[0].chunks[1], f->chunks[1]);
  EXPECT_TRUE(after.presigned.empty());
  EXPECT_FALSE(fsys::exists(n.data() / "pack.presigned.json"));
  EXPECT_FALSE(fsys::exists(chunk_cache_dir(n.data()) / f->chunks[0]));
  { Bytes got = *decrypt_pack_file(n.data(), n.id, f->id); EXPECT_EQ(std::string(got.begin(), got.end()), content_pattern(300000)); }

  // A scope naming no section: nothing rotated, the files still rewritten and grants revoked.
  insert_grant();
  std::string updated = read_pack_file(n.data())->updated_at;
  auto r3 = rotate_pack(n.db, n.data(), n.id, {}, false);
  ASSERT_TRUE(r3);
  EXPECT_TRUE(r3->rotated_sections.empty());
  EXPECT_EQ(r3->revoked_grants, 1u);
  EXPECT_EQ(r3->manifest.id, k1.pack_id);

  // An index whose chunk size is not the one its pieces were cut at is re-split through the
  // whole file (pieces longer than the chunk size are refused as damaged).
  FileIndex resplit = *load_file_index(n.data(), n.id);
  // The pieces in the cache are 262144 and 37856 bytes, but the index now says 400000. Re-sealing
  // piece by piece is not possible, so the file is opened whole and cut again, and 300000 bytes
  // then fit in one chunk.
  resplit.files[0].chunk_size = 400000;
  ASSERT_TRUE(save_file_index(n.db, n.data(), n.id, resplit));
  auto r5 = rotate_pack_files(n.db, n.data(), n.id);
  ASSERT_TRUE(r5) << r5.error();
  EXPECT_EQ(r5->chunks, 1u);
  { Bytes got = *decrypt_pack_file(n.data(), n.id, f->id); EXPECT_EQ(std::string(got.begin(), got.end()), content_pattern(300000)); }

  // Default scope with files: everything including "files" once.
  auto r4 = rotate_pack(n.db, n.data(), n.id, all_section_ids(), false);
  ASSERT_TRUE(r4);
  // The files are part of the default scope, so "files" is listed although the flag is false.
  EXPECT_EQ(r4->rotated_sections, (std::vector<std::string>{"summary", "experience", "files"}));
  EXPECT_EQ(r4->rotated_files, 1u);
}

// Every read of the chunk cache (export, rotation, upload) opens a chunk without following a
// link and refuses one longer than its chunk size and the 40 bytes of nonce and tag, before
// reserving memory for it.
TEST(Chunks, CacheReadsRefuseLinksAndOverlongChunks) {
  struct Plant {
    const char* what;
    std::function<void(const fsys::path& chunk, const fsys::path& aside)> plant;
    std::string why;  // after "чанк {id} ", empty for the overlong refusal
  };
  const Plant plants[] = {
      {"link to the real bytes",
       [](const fsys::path& chunk, const fsys::path& aside) {
         // The real chunk moves aside and a link takes its name. Reading through the link would
         // give correct bytes that open, so only the refusal of links can make this case fail.
         fsys::rename(chunk, aside);
         fsys::create_symlink(aside, chunk);
       },
       ": символическая ссылка — не читается"},
      {"one byte past the bound",
       [](const fsys::path& chunk, const fsys::path&) { std::ofstream(chunk, std::ios::app) << 'x'; }, ""},
      {"64 GiB sparse file",
       [](const fsys::path& chunk, const fsys::path&) {
         // Extending by truncate gives a length of 64 GiB without using that much disk. A reader
         // that reserved memory for the whole length before checking it would try to take all of
         // it.
         ASSERT_EQ(::truncate(chunk.c_str(), off_t{64} << 30), 0);
       },
       ""},
  };
  struct Op {
    const char* name;
    // The upload words an unreadable chunk differently from the other two operations, so the
    // expected text is kept with each operation.
    const char* absent;
    std::function<Status(PackNode&, const FileEntry&)> run;
  };
  const Op ops[] = {
      {"export", "не найден в кэше",
       [](PackNode& n, const FileEntry& f) -> Status {
         // The macro returns the error from the lambda at once, so the caller sees the text
         // unchanged. The byte count is not needed, only success or failure.
         TW_TRY(uint64_t bytes, export_pack_file(n.data(), n.id, f.id, n.d.path / "out.bin"));
         (void)bytes;
         return ok_status();
       }},
      {"rotate", "не найден в кэше",
       [](PackNode& n, const FileEntry&) -> Status {
         TW_TRY(FilesRotation r, rotate_pack_files(n.db, n.data(), n.id));
         (void)r;
         return ok_status();
       }},
      {"upload", "отсутствует в кэше",
       [](PackNode& n, const FileEntry&) -> Status {
         TW_TRY(UploadReport r, upload_pack_files(n.db, n.data(), n.id));
         (void)r;
         return ok_status();
       }},
  };
  for (const Op& op : ops)
    for (const Plant& p : plants) {
      // A fresh node for each pair, because the planting damages the cache. The store is set up
      // for all three operations, though only the upload sends anything to it.
      PackNode n;
      BlobConfig c = default_blob_config();
      c.dir = (n.d.path / "store").string();
      ASSERT_TRUE(save_blob_config(n.db, n.id, c, "", ""));
      auto f = n.add("cv.txt", content_pattern(300000));
      ASSERT_TRUE(f) << f.error();
      const std::string id = f->chunks[0];
      const fsys::path chunk = chunk_cache_dir(n.data()) / id;
      // 262144 + 40 = 262184, the number in the expected message. One appended byte is therefore
      // enough to cross the bound.
      ASSERT_EQ(fsys::file_size(chunk), kChunkSize + 40);  // a full chunk is exactly at the bound
      p.plant(chunk, n.d.path / "aside");
      // The overlong message is the same for all operations. The link message is put together from
      // the operation's wording and the reason.
      const std::string want = p.why.empty() ? "чанк " + id + " длиннее 262184 байт (повреждён кэш)"
                                             : "чанк " + id + " " + op.absent + p.why;
      auto r = op.run(n, *f);
      ASSERT_FALSE(r) << op.name << ", " << p.what;
      EXPECT_EQ(r.error(), want) << op.name << ", " << p.what;
      // The index still lists the chunks it had.
      EXPECT_EQ(load_file_index(n.data(), n.id)->files[0].chunks, f->chunks) << op.name << ", " << p.what;
    }
}
