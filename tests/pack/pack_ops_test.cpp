// Pack storage and operations: sealed sections, the key file, saves, loads, key rotation and
// grant revocation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "crypto/aead.hpp"
#include "db/meta.hpp"
#include "db/open.hpp"
#include "files/file_index.hpp"
#include "pack/ops.hpp"
#include "pack/storage.hpp"
#include "util/fs.hpp"
#include "util/sys_error.hpp"
#include "../support/temp_dir.hpp"

using namespace tw;
namespace fsys = std::filesystem;

namespace {
// Drives pack storage and its operations through real files in a temporary directory and an
// in-memory database, comparing error texts word for word. Most tests call save_pack first, which
// writes pack.enc.json, pack.keys.json and the manifest stored in the database, then read the
// result back or damage one of the files and look at what the readers say. A fixed-byte secret
// plays the identity: the same byte gives the same owner, another byte a stranger. Each test
// builds its own directory and database, so no state passes between tests, but within a test the
// order matters, since later steps rely on the files left by earlier ones.
struct PackOpsDir : twtest::TempDir {
  PackOpsDir() : twtest::TempDir("tw-pack-ops") {}
};
// The schema is migrated before the handle is given out, because the tests go on to use the meta
// and grants tables. SQLite gives each ":memory:" connection a database of its own, so tests
// cannot see each other's rows.
Db ops_db() {
  auto db = db_open(":memory:");
  EXPECT_TRUE(db && migrate_schema(*db));
  return std::move(*db);
}
// Fills all 32 bytes with one value, so a test can name an identity or a section key by a number
// and get the same one back on each run.
Secret32 secret_of(uint8_t b) {
  uint8_t raw[32];
  std::fill(raw, raw + 32, b);
  return Secret32(raw);
}
// A failed read becomes the text "<missing>", so a comparison fails with a readable value instead
// of dereferencing an error.
std::string text_of(const fsys::path& p) { return read_file(p).value_or("<missing>"); }
unsigned mode_of(const fsys::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600. If stat fails, the
  // zeroed struct makes the result 0, which matches no expected mode.
  return st.st_mode & 0777;
}
// A key file whose sealed inner text is chosen by the test.
void write_keys_text(const fsys::path& dir, const Secret32& id, const std::string& pack_id, const std::string& inner) {
  // The key, nonce length and associated data must agree with what load_pack_keys uses. Otherwise
  // the tests would stop at a failed decryption and never reach the inner text they mean to check.
  Secret32 k = derive_pack_keys_key(id);
  uint8_t nonce[24] = {7};
  // The pack id is part of the authenticated data, so the same ciphertext under a different packId
  // does not open.
  std::string ad = "pack-keys:v1:" + pack_id;
  Bytes ct = aead_seal(k.data(), nonce, as_bytes(ad), as_bytes(inner));
  OJson f = OJson::object();
  f["v"] = "1";
  f["packId"] = pack_id;
  f["nonce"] = base64_encode({nonce, 24});
  f["ciphertext"] = base64_encode(ct);
  ASSERT_TRUE(write_file_atomic(dir / "pack.keys.json", dump_pretty(f)));
}
}  // namespace

TEST(PackSection, SealOpenAndDamage) {
  Secret32 key = secret_of(1);
  // Empty text is a legal section: it seals, reports size 0 and opens back to empty text, and is
  // not taken for a failure.
  auto empty = encrypt_section(key, "0123456789abcdef", "summary", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size, 0u);
  EXPECT_EQ(empty->hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*decrypt_section(key, "0123456789abcdef", *empty), "");

  auto env = encrypt_section(key, "0123456789abcdef", "summary", "Привет, мир");
  ASSERT_TRUE(env);
  // The size counts UTF-8 bytes of the plain text, not characters: these 11 characters take 20
  // bytes, two for each of the nine letters plus the comma and the space.
  EXPECT_EQ(env->size, std::string("Привет, мир").size());
  Envelope resized = *env;
  // The size is informative when opening: a wrong value does not stop the section from being
  // decrypted.
  resized.size = 1;
  EXPECT_EQ(*decrypt_section(key, "0123456789abcdef", resized), "Привет, мир");

  Envelope bad_hash = *env;
  // Picks a digit sure to differ from the present one, whatever the hash starts with, so the case
  // cannot turn into a no-op.
  bad_hash.hash[0] = bad_hash.hash[0] == 'a' ? 'b' : 'a';
  Envelope renamed = *env;
  // The section id takes part in opening, so an envelope cannot be passed off as another section.
  // The error names the new id, as that is the one the envelope now carries.
  renamed.id = "experience";
  Envelope short_nonce = *env;
  // One byte short of the 24 a nonce needs. Just the refusal is checked below, not its wording.
  short_nonce.nonce = base64_encode(Bytes(23, 0));
  Envelope not_b64 = *env;
  // '@' is ASCII 64, which is the symbol number in the expected message.
  not_b64.ciphertext = "@@@@";
  // Holds references, so the envelopes and keys must outlive the table built from them.
  struct Case {
    const Envelope& env;
    std::string pack_id;
    const Secret32& key;
    std::string want;
  };
  Secret32 other = secret_of(2);
  // A wrong key, a foreign pack id and a changed section id share one message, since a failed
  // authentication cannot tell which of them differed. A wrong hash is met with the right key and
  // has a message of its own.
  const Case cases[] = {
      {bad_hash, "0123456789abcdef", key, "секция summary повреждена (хеш не совпал)"},
      {*env, "0123456789abcdef", other, "не удалось расшифровать секцию summary (ключ не подходит)"},
      {*env, "fedcba9876543210", key, "не удалось расшифровать секцию summary (ключ не подходит)"},
      {renamed, "0123456789abcdef", key, "не удалось расшифровать секцию experience (ключ не подходит)"},
      {not_b64, "0123456789abcdef", key, "недопустимый символ base64 (Invalid symbol 64, offset 0.)"},
  };
  for (const auto& c : cases) EXPECT_EQ(decrypt_section(c.key, c.pack_id, c.env).error(), c.want);
  EXPECT_FALSE(decrypt_section(key, "0123456789abcdef", short_nonce));
}

TEST(PackSave, KeepsOtherSectionsAndKeysAndWritesTheFiles) {
  PackOpsDir d;
  Db db = ops_db();
  Secret32 id = secret_of(3);
  auto m1 = save_pack(db, d.path, id, {{"summary", "о себе"}, {"experience", "опыт"}, {"zeta", "прочее"}});
  ASSERT_TRUE(m1) << m1.error();
  ASSERT_EQ(m1->sections.size(), 3u);
  // The sections went in as summary, experience, zeta and come out ordered by id, so experience is
  // first. The envelope checks below rely on that index.
  EXPECT_EQ(m1->sections[0].id, "experience");
  EXPECT_EQ(m1->sections[2].id, "zeta");
  // An id without a built-in title is shown under the id itself.
  EXPECT_EQ(m1->sections[2].title, "zeta");
  PackFile before = *read_pack_file(d.path);
  PackKeys keys_before = *load_pack_keys(d.path, id);

  auto m2 = save_pack(db, d.path, id, {{"summary", "новое о себе"}});
  ASSERT_TRUE(m2);
  // A later save by the same identity goes on with the same pack: its id and creation time stay.
  EXPECT_EQ(m2->id, m1->id);
  PackFile after = *read_pack_file(d.path);
  EXPECT_EQ(after.created_at, before.created_at);
  // Equal nonce and ciphertext show that the envelope was carried over as it stood, not sealed
  // again.
  EXPECT_EQ(after.envelopes[0].nonce, before.envelopes[0].nonce);  // experience untouched
  EXPECT_EQ(after.envelopes[0].ciphertext, before.envelopes[0].ciphertext);
  PackKeys keys_after = *load_pack_keys(d.path, id);
  // New text is sealed under the section's existing key. Renewing that key is the work of
  // rotate_pack_keys, so copies of it given out before still open the section after a save.
  EXPECT_EQ(hex_encode(keys_after.keys.at("summary").view()), hex_encode(keys_before.keys.at("summary").view()));

  // The list has a display order of its own: summary comes before experience here, though the file
  // holds them the other way round, and the unknown zeta goes last.
  auto list = pack_section_list(*load_pack_sections(d.path, id));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "summary");
  EXPECT_EQ(list[0].title, "О себе и контакты");
  EXPECT_EQ(list[0].content, "новое о себе");
  EXPECT_EQ(list[1].id, "experience");
  EXPECT_EQ(list[2].id, "zeta");

  // Files: pretty, no final newline, the key file 0600; the stored manifest is the compact form.
  std::string pack_text = text_of(d.path / "pack.enc.json");
  // rfind with position 0 looks at the start alone, which makes it a "starts with" test. It pins
  // the indentation and the order of the first members.
  EXPECT_EQ(pack_text.rfind("{\n  \"v\": \"1\",\n  \"id\": \"", 0), 0u);
  EXPECT_EQ(pack_text.back(), '}');
  // The statistics member is left out altogether while no file index has been saved, not written
  // as null or zero.
  EXPECT_EQ(pack_text.find("filesStats"), std::string::npos);
  std::string keys_text = text_of(d.path / "pack.keys.json");
  EXPECT_EQ(keys_text.rfind("{\n  \"v\": \"1\",\n  \"packId\": \"" + m1->id + "\",\n  \"nonce\": \"", 0), 0u);
  EXPECT_EQ(keys_text.back(), '}');
  EXPECT_EQ(mode_of(d.path / "pack.keys.json"), 0600u);
  // The manifest in the database and the pack file must describe the same save, so their update
  // times agree.
  EXPECT_EQ(stored_pack_manifest(db)->updated_at, after.updated_at);

  // The same id twice in one save seals it twice, in the given order.
  ASSERT_TRUE(save_pack(db, d.path, id, {{"projects", "a"}, {"projects", "b"}}));
  // Loading gives a list of pairs and not a map, so both copies of a repeated id survive and can
  // be compared in order.
  auto twice = *load_pack_sections(d.path, id);
  std::vector<std::string> projects;
  for (auto& [sid, t] : twice)
    if (sid == "projects") projects.push_back(t);
  EXPECT_EQ(projects, (std::vector<std::string>{"a", "b"}));

  // The byte 0xFF cannot occur in UTF-8. The save is refused with the section's name instead of
  // sealing text that could not be written as JSON later.
  EXPECT_EQ(save_pack(db, d.path, id, {{"summary", std::string("\xff")}}).error(), "секция summary: текст не в UTF-8");
  // An empty save is an error, not a silent success.
  EXPECT_EQ(save_pack(db, d.path, id, {}).error(), "укажите хотя бы одну секцию");
}

TEST(PackKeys, UnopenableKeyFilesAreNeverLost) {
  PackOpsDir d;
  Db db = ops_db();
  Secret32 owner = secret_of(4), stranger = secret_of(5);
  auto m = save_pack(db, d.path, owner, {{"summary", "s"}, {"experience", "e"}});
  ASSERT_TRUE(m);
  // Both files are kept as raw text, so the backups made later can be compared byte for byte.
  std::string old_keys = text_of(d.path / "pack.keys.json");
  std::string old_pack = text_of(d.path / "pack.enc.json");

  EXPECT_EQ(load_pack_keys(d.path, stranger).error(), "не удалось расшифровать ключи пакета (не тот keystore?)");
  // Even the owner cannot open the key file once its packId is edited, because the id is
  // authenticated together with the sealed keys.
  Json edited = *parse_json(old_keys);
  edited["packId"] = "ffffffffffffffff";
  ASSERT_TRUE(write_file_atomic(d.path / "pack.keys.json", dump_pretty(edited)));
  EXPECT_EQ(load_pack_keys(d.path, owner).error(), "не удалось расшифровать ключи пакета (не тот keystore?)");
  // The original text has to be back before the next save, as the backup is compared with
  // old_keys.
  ASSERT_TRUE(write_file_atomic(d.path / "pack.keys.json", old_keys, 0600));

  // Another identity saving: a new pack, and both old files are kept as backups first.
  auto fresh = save_pack(db, d.path, stranger, {{"summary", "чужое"}});
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->id, m->id);
  // Directory order is unspecified, so the backups are counted: one of the key file and one of the
  // pack file.
  int backups = 0;
  for (const auto& e : fsys::directory_iterator(d.path)) {
    std::string n = e.path().filename().string();
    if (n.rfind("pack.keys.json.bak-", 0) == 0) {
      EXPECT_EQ(text_of(e.path()), old_keys);
      EXPECT_EQ(mode_of(e.path()), 0600u);
      ++backups;
    }
    if (n.rfind("pack.enc.json.bak-", 0) == 0) {
      EXPECT_EQ(text_of(e.path()), old_pack);
      ++backups;
    }
  }
  EXPECT_EQ(backups, 2);
  // The old envelopes stay listed but no key opens them; rotating one of them names it.
  auto loaded = *load_pack_sections(d.path, stranger);
  // The manifest has two sections but one loads: summary was replaced by the stranger's text,
  // while experience is still the first owner's envelope and the new key file has no key for it.
  // Loading skips it without an error, whereas rotating it by name is refused.
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].second, "чужое");
  EXPECT_EQ(fresh->sections.size(), 2u);
  EXPECT_EQ(rotate_pack_keys(db, d.path, stranger, {"experience"}).error(), "нет ключа секции experience");

  // A missing key file gets its own message, which advises making the pack anew. The unreadable
  // files below must not get that advice, since their keys may still be recoverable.
  fsys::remove(d.path / "pack.keys.json");
  EXPECT_EQ(load_pack_keys(d.path, stranger).error(), "ключи пакета не найдены — создайте пакет заново");
  EXPECT_EQ(load_pack_sections(d.path, stranger).error(), "ключи пакета не найдены — создайте пакет заново");
  // A key file that is there but cannot be read is named with the reason, not taken for none:
  // a FIFO, a folder, a file over the key file's cap (refused by its length, never read).
  const fsys::path keys_path = d.path / "pack.keys.json";
  // Each entry makes its own kind of obstacle at keys_path and pairs it with the reason expected
  // at the end of the message. The path has to be free when an entry runs.
  const std::pair<std::function<void()>, std::string> unreadable[] = {
      {[&] { ASSERT_EQ(::mkfifo(keys_path.c_str(), 0600), 0); }, "не обычный файл"},
      {[&] { fsys::create_directory(keys_path); }, errno_text(EISDIR)},
      {[&] {
         // truncate does not create a file, so a small one is written first.
         ASSERT_TRUE(write_file_atomic(keys_path, "{"));
         // Extends the file to 64 GiB without writing data. The off_t operand matters: 64 << 30
         // would overflow a 32-bit int.
         ASSERT_EQ(::truncate(keys_path.c_str(), off_t{64} << 30), 0);
       },
       "файл больше " + std::to_string(kPackKeysMaxBytes) + " байт"},
  };
  for (const auto& [plant, why] : unreadable) {
    // An ASSERT inside a lambda leaves just the lambda, so a failed plant is recorded and the
    // checks below still run for that entry.
    plant();
    const std::string want = "файл ключей пакета есть, но не читается: " + keys_path.string() + ": " + why;
    EXPECT_EQ(load_pack_keys(d.path, stranger).error(), want);
    EXPECT_EQ(load_pack_sections(d.path, stranger).error(), want);
    // Clears the path for the next obstacle, as mkfifo and the others need it free.
    fsys::remove(keys_path);
  }

  // Damaged key files: the reader's or decoder's own text, or the Russian one for a bad key.
  const std::pair<std::string, std::string> inner_cases[] = {
      {R"({"keys":{"summary":"AAAA"}})", "повреждённый ключ секции"},
      {R"({"keys":{"summary":"!"}})", "недопустимый символ base64 (Invalid symbol 33, offset 0.)"},
      {R"({"nokeys":{}})", "missing field `keys`"},
      {R"({"keys":)", "EOF while parsing a value at line 1 column 8"},
  };
  // These files decrypt properly, so the errors come from the inner text. "AAAA" is valid base64
  // but decodes to 3 bytes, not the 32 of a key; '!' is ASCII 33; and {"keys": is 8 characters
  // long, hence the end of input at column 8.
  for (const auto& [inner, want] : inner_cases) {
    write_keys_text(d.path, stranger, fresh->id, inner);
    EXPECT_EQ(load_pack_keys(d.path, stranger).error(), want) << inner;
  }
  // A repeated section id inside the sealed keys keeps the last value.
  std::string k1 = base64_encode(Bytes(32, 1)), k2 = base64_encode(Bytes(32, 2));
  write_keys_text(d.path, stranger, fresh->id, R"({"keys":{"a":")" + k1 + R"(","a":")" + k2 + R"("}})");
  // k1 is 32 bytes of 1 and k2 is 32 bytes of 2, so a first byte of 2 shows that the later entry
  // won.
  EXPECT_EQ(load_pack_keys(d.path, stranger)->keys.at("a").data()[0], 2);
  // The outer file is read more strictly than the sealed keys: a repeated packId is refused here,
  // while a repeated section id inside was accepted above.
  for (const char* outer : {"", "{", R"({"v":"1","packId":"a","packId":"b","nonce":"","ciphertext":""})", "[1]"}) {
    ASSERT_TRUE(write_file_atomic(d.path / "pack.keys.json", outer));
    EXPECT_FALSE(load_pack_keys(d.path, stranger)) << outer;
  }
}

TEST(PackRotateKeys, RenewsScopedKeysAndRevokesIssuedGrants) {
  PackOpsDir d;
  Db db = ops_db();
  Secret32 id = secret_of(6);
  ASSERT_TRUE(save_pack(db, d.path, id, {{"summary", "s"}, {"experience", "e"}}));
  PackKeys before = *load_pack_keys(d.path, id);
  PackFile pack_before = *read_pack_file(d.path);
  // An id with no section in the pack is passed over without an error, while a repeated one is
  // reported as often as it was asked for. Callers cannot take the length of the result for the
  // number of distinct sections.
  auto rotated = rotate_pack_keys(db, d.path, id, {"summary", "nosuch", "summary"});
  ASSERT_TRUE(rotated) << rotated.error();
  EXPECT_EQ(*rotated, (std::vector<std::string>{"summary", "summary"}));
  PackKeys after = *load_pack_keys(d.path, id);
  EXPECT_EQ(after.pack_id, before.pack_id);
  EXPECT_NE(hex_encode(after.keys.at("summary").view()), hex_encode(before.keys.at("summary").view()));
  // A section left out of the request keeps its key.
  EXPECT_EQ(hex_encode(after.keys.at("experience").view()), hex_encode(before.keys.at("experience").view()));
  // Both sections still open, so summary was sealed again under its new key as part of the
  // rotation.
  auto loaded = *load_pack_sections(d.path, id);
  EXPECT_EQ(loaded.size(), 2u);
  EXPECT_EQ(read_pack_file(d.path)->created_at, pack_before.created_at);

  // Key file of another pack: both readers refuse.
  ASSERT_TRUE(write_pack_keys(d.path, id, "0000000000000000", after.keys));
  // The keys written here are the right ones and would open the sections. The pack id alone
  // differs, and that is enough to refuse.
  EXPECT_EQ(rotate_pack_keys(db, d.path, id, {"summary"}).error(), "ключи пакета не соответствуют файлу пакета");
  EXPECT_EQ(load_pack_sections(d.path, id).error(), "ключи пакета не соответствуют файлу пакета");

  // One row for each condition: a is an active issued grant, b is still pending, c was received
  // from a peer, and d is like a but marked as demo.
  ASSERT_TRUE(db.exec(
      "INSERT INTO grants(id, peer_did, state, created_at, role, demo) VALUES"
      " ('a', 'p', 'active', 't', 'issued', 0), ('b', 'p', 'pending', 't', 'issued', 0),"
      " ('c', 'p', 'active', 't', 'received', 0), ('d', 'p', 'active', 't', 'issued', 1)"));
  // Counts a and d, so the demo mark gives no exemption. Calling again finds nothing left to
  // change and returns 0, which makes a repeat after an interruption harmless.
  EXPECT_EQ(*revoke_issued_grants(db), 2u);
  EXPECT_EQ(*revoke_issued_grants(db), 0u);
  // The ordered subquery fixes the order in which the rows are joined, so the result can be
  // compared as one string.
  auto st = *db.prepare("SELECT group_concat(id || ':' || state, ',') FROM (SELECT * FROM grants ORDER BY id)");
  ASSERT_TRUE(*st.step());
  EXPECT_EQ(st.text(0), "a:revoked,b:pending,c:active,d:revoked");
}

// A key rotation whose withdrawal did not follow (a kill) is settled by the next save: finished
// when the pack file is sealed under the rotation's new key, only forgotten when it is not.
TEST(PackRotateKeys, TheNextSaveSettlesARotationCutShort) {
  PackOpsDir d;
  Db db = ops_db();
  const Secret32 id = secret_of(9);
  ASSERT_TRUE(save_pack(db, d.path, id, {{"summary", "s"}}));
  ASSERT_TRUE(db.exec("INSERT INTO grants(id, peer_did, state, created_at, role, demo) VALUES"
                      " ('a', 'p', 'active', 't', 'issued', 0)"));
  // Prepares the query anew on each call, so every check sees the grant as it is at that moment.
  auto state = [&] {
    auto st = *db.prepare("SELECT state FROM grants WHERE id = 'a'");
    return *st.step() ? st.text(0) : "<none>";
  };
  const std::string pack_id = read_pack_file(d.path)->id;
  // A pending record made by hand, whose check value does not match the key the pack is sealed
  // under. This imitates a rotation stopped before it replaced the pack file.
  ASSERT_TRUE(meta_set(db, kPackRotationPendingKey,
                       R"({"packId":")" + pack_id + R"(","keyChecks":{"summary":"00"}})"));
  ASSERT_TRUE(save_pack(db, d.path, id, {{"experience", "e"}}));
  // The old key is still in use, so withdrawing the grant would be wrong. The record is dropped
  // and the count of rotations stays empty, not "0".
  EXPECT_EQ(state(), "active");
  EXPECT_EQ(*pack_rotations_seen(db), "");
  EXPECT_FALSE(meta_get(db, kPackRotationPendingKey));

  ASSERT_TRUE(rotate_pack_keys(db, d.path, id, {"summary"}));
  // Rotating does not revoke grants itself: it leaves the record, and revoke_issued_grants is a
  // separate step. The test leaves that step out to stand for the kill.
  EXPECT_TRUE(meta_get(db, kPackRotationPendingKey));
  EXPECT_EQ(state(), "active");
  // Saving an unrelated section is enough to settle the matter. The pack is now sealed under the
  // rotated key, so the grant is revoked, the rotation is counted once and the record is cleared.
  ASSERT_TRUE(save_pack(db, d.path, id, {{"experience", "e2"}}));
  EXPECT_EQ(state(), "revoked");
  EXPECT_EQ(*pack_rotations_seen(db), "1");
  EXPECT_FALSE(meta_get(db, kPackRotationPendingKey));
}

// Every writer of "pack.enc.json" signs it with the identity: the save, the rotation and the
// file index's statistics. Any change of a member breaks the signature, and a file without one
// (older, other writers) has none.
TEST(PackFileSignature, EveryWriterSignsAndAnyChangeBreaksIt) {
  PackOpsDir d;
  Db db = ops_db();
  const Secret32 id = secret_of(5);
  const std::string owner = pubkey_hex(*KeyPair::from_secret(id.data()));
  const std::string other = pubkey_hex(*KeyPair::from_secret(secret_of(6).data()));
  const auto path = d.path / "pack.enc.json";
  // Reads the file again on each call, so the check covers what the latest writer put on disk and
  // not a copy in memory.
  auto on_disk = [&] { return pack_file_signature(*read_pack_file(d.path), owner); };
  ASSERT_TRUE(save_pack(db, d.path, id, {{"summary", "о себе"}, {"files", R"({"v":"1","files":[]})"}}));
  EXPECT_EQ(on_disk(), PackSignature::valid);
  ASSERT_TRUE(rotate_pack_keys(db, d.path, id, {"summary"}));
  EXPECT_EQ(on_disk(), PackSignature::valid);
  ASSERT_TRUE(save_file_index(db, d.path, id, FileIndex{}));
  // Shows that saving the index did rewrite the pack file, and provides the member that the "file
  // statistics" case alters.
  ASSERT_TRUE(read_pack_file(d.path)->files_stats);
  EXPECT_EQ(on_disk(), PackSignature::valid);
  // The signature is checked against the key the caller passes. A good signature by someone else
  // reads as invalid, not as absent.
  EXPECT_EQ(pack_file_signature(*read_pack_file(d.path), other), PackSignature::invalid);

  const OJson signed_file = *parse_ojson(text_of(path));
  // Without this the edits below would start from an unsigned file and prove nothing.
  ASSERT_TRUE(signed_file.contains("sig"));
  auto reads_as = [&](const OJson& file) {
    auto pack = pack_file_from_text(dump_pretty(file));
    EXPECT_TRUE(pack) << pack.error();
    // The value for a file that did not parse is a filler, as the failure has already been
    // recorded above.
    return pack ? pack_file_signature(*pack, owner) : PackSignature::absent;
  };
  // Absent is kept for a member that is missing or null. Whatever else stands in "sig", be it
  // wrong digits, text that is not hex or another JSON type, counts as invalid, so a damaged
  // signature cannot pass for an unsigned older file.
  const struct {
    const char* what;
    std::function<void(OJson&)> edit;
    PackSignature reads;
  } changes[] = {
      {"updatedAt", [](OJson& f) { f["updatedAt"] = "2099-01-01T00:00:00+00:00"; }, PackSignature::invalid},
      {"owner", [&](OJson& f) { f["owner"] = other; }, PackSignature::invalid},
      {"key check dropped", [](OJson& f) { f["envelopes"][0].erase("keyCheck"); }, PackSignature::invalid},
      {"ciphertext", [](OJson& f) { f["envelopes"][0]["ciphertext"] = "AAAA"; }, PackSignature::invalid},
      {"file statistics", [](OJson& f) { f["filesStats"]["count"] = 3u; }, PackSignature::invalid},
      {"signature of other text", [](OJson& f) { f["sig"] = std::string(128, '0'); }, PackSignature::invalid},
      {"signature not hex", [](OJson& f) { f["sig"] = "zz"; }, PackSignature::invalid},
      {"signature not text", [](OJson& f) { f["sig"] = OJson::array(); }, PackSignature::invalid},
      {"no signature", [](OJson& f) { f.erase("sig"); }, PackSignature::absent},
      {"null signature", [](OJson& f) { f["sig"] = nullptr; }, PackSignature::absent},
  };
  for (const auto& c : changes) {
    // A fresh copy for each case, so that each result comes from a single edit.
    OJson changed = signed_file;
    c.edit(changed);
    EXPECT_EQ(reads_as(changed), c.reads) << c.what;
  }
}

namespace {

// `text` with `add` put in front of the first `at`.
std::string pack_sig_insert(std::string text, std::string_view at, std::string_view add) {
  const auto pos = text.find(at);
  EXPECT_NE(pos, std::string::npos) << at;
  // A miss is recorded as a failure and the text returned unchanged. The function returns a value,
  // so it cannot use an ASSERT to stop.
  return pos == std::string::npos ? text : text.insert(pos, add);
}

// The object `o` with its member `name` moved to the front.
OJson pack_sig_first(const OJson& o, const std::string& name) {
  OJson out = OJson::object();
  // OJson keeps members in the order they were added, so adding `name` first and skipping it in
  // the loop moves it without changing the rest: v, id, owner with "id" becomes id, v, owner.
  out[name] = o.at(name);
  for (auto it = o.begin(); it != o.end(); ++it)
    if (it.key() != name) out[it.key()] = it.value();
  return out;
}

// The compact object `body` (no "sig") with "sig": `by`'s signature over `signed_text`.
std::string pack_sig_signed(std::string_view body, std::string_view signed_text, const Secret32& by) {
  // The signed text is a parameter apart from the body, so a case can sign something other than
  // what pack_signed_text would give.
  const Digest32 digest = sha256(as_bytes(signed_text));
  const auto sig = schnorr_sign(*KeyPair::from_secret(by.data()), digest.data());
  // Cuts the closing brace and adds the member with a new one: {"v":"1"} becomes
  // {"v":"1","sig":"..."}. The body must therefore end in its brace, with no white space after it,
  // and have at least one member.
  return fmt::format(R"({},"sig":"{}"}})", body.substr(0, body.size() - 1), hex_encode({sig.data(), sig.size()}));
}

}  // namespace

// The signed text: "tarnwick-pack-sig:v1:" and the file's object without "sig", compact, every
// object's members in the order they stand in the file, unknown ones included, strings escaped
// only where JSON must, numbers integers from 0 to 2^53 - 1 (docs/ARCHITECTURE.md). White space
// does not matter; a member moved or added breaks the signature. The peer helper `packSignedBy`
// reads the same copies alike (exchange-approval.test.mjs).
TEST(PackFileSignature, CoversTheMembersInTheirOrderNotTheLayout) {
  // The real save goes to d and the altered copies to the other directory, so the signed original
  // is never overwritten.
  PackOpsDir d, copies;
  Db db = ops_db();
  const Secret32 id = secret_of(5);
  const std::string owner = pubkey_hex(*KeyPair::from_secret(id.data()));
  // Two sections are needed, because a case below reorders the members of the second envelope.
  ASSERT_TRUE(save_pack(db, d.path, id, {{"summary", "о себе"}, {"education", "вуз"}}));
  const std::string written = text_of(d.path / "pack.enc.json");
  const OJson file = *parse_ojson(written);
  OJson rest = file;
  rest.erase("sig");
  const std::string body = dump_compact(rest);
  EXPECT_EQ(pack_signed_text(file), "tarnwick-pack-sig:v1:" + body);

  // Names JavaScript puts first, escapes written otherwise than the signed text has them.
  const std::string odd = R"({"v":"1", "10": {"z": 9007199254740991, "a": [true, false, null, {}], "1": []},)"
                          R"( "s": "\u0041\/\u00e9ё\u2028\ud83d\ude00)" "\x7f" R"(\u0080\u001F\b\t\n\f\r\"\\", "sig": "00"})";
  const std::string odd_signed = "tarnwick-pack-sig:v1:"
                                 R"({"v":"1","10":{"z":9007199254740991,"a":[true,false,null,{}],"1":[]},"s":"A/éё)"
                                 "\u2028😀\x7f"
                                 "\u0080" R"(\u001f\b\t\n\f\r\"\\"})";
  EXPECT_EQ(pack_signed_text(*parse_ojson(odd)), odd_signed);
  // These have no signed text. 9007199254740992 is 2^53, one past the largest allowed, and 1e2 is
  // refused for its form although its value is whole.
  for (const char* number : {"1.5", "1e2", "-1", "-0", "9007199254740992", "18446744073709551616"})
    EXPECT_EQ(pack_signed_text(*parse_ojson(fmt::format(R"({{"v":"1","n":[{}]}})", number))), std::nullopt) << number;
  EXPECT_EQ(pack_signed_text(OJson::array()), std::nullopt);

  // The inner call adds a member at the top level before "envelopes". The outer one adds a member
  // before the first "keyCheck", which lies in the first envelope, so unknown members are tried at
  // both depths.
  const std::string extended = pack_sig_insert(
      pack_sig_insert(body, R"("envelopes")", R"("10":{"z":9007199254740991,"a":[true,false,null,{}],"1":[]},)"),
      R"("keyCheck")", R"("2":"\u0041\/\u00e9ё\u2028\ud83d\ude00)" "\x7f" R"(\u0080\u001F\b\t\n\f\r\"\\",)");
  // The signature is over the normalized text, while the file keeps its odd escapes. The reader
  // has to normalize in the same way for this copy to be valid.
  const std::string extended_signed = pack_sig_signed(extended, *pack_signed_text(*parse_ojson(extended)), id);
  const std::string fraction = pack_sig_insert(body, R"("envelopes")", R"("n":1.5,)");
  // Layout changes stay valid and changes of order or membership do not. In the fraction case the
  // signature does match the text it was made for, yet it reads as invalid, because a file holding
  // 1.5 has no signed text to check against.
  const struct {
    const char* what;
    std::string text;
    PackSignature reads;
  } cases[] = {
      {"as written", written, PackSignature::valid},
      {"compact", dump_compact(file), PackSignature::valid},
      {"indented by four, with a byte-order mark", "\xEF\xBB\xBF" + file.dump(4), PackSignature::valid},
      {"top-level members reordered", dump_pretty(pack_sig_first(file, "id")), PackSignature::invalid},
      {"envelope members reordered",
       [&] {
         OJson f = file;
         f["envelopes"][1] = pack_sig_first(f["envelopes"][1], "nonce");
         return dump_pretty(f);
       }(),
       PackSignature::invalid},
      {"member added at the top",
       [&] {
         OJson f = file;
         f["later"] = "member";
         return dump_pretty(f);
       }(),
       PackSignature::invalid},
      {"member added in an envelope",
       [&] {
         OJson f = file;
         f["envelopes"][0]["later"] = "member";
         return dump_pretty(f);
       }(),
       PackSignature::invalid},
      {"unknown members signed with the rest", extended_signed, PackSignature::valid},
      {"a fraction signed as written", pack_sig_signed(fraction, "tarnwick-pack-sig:v1:" + fraction, id),
       PackSignature::invalid},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file_atomic(copies.path / "pack.enc.json", c.text, 0600));
    auto pack = read_pack_file(copies.path);
    // Every copy must still be readable: a bad signature is a verdict on the pack, not a read
    // error.
    ASSERT_TRUE(pack) << c.what << ": " << pack.error();
    EXPECT_EQ(pack_file_signature(*pack, owner), c.reads) << c.what;
  }

  // A member twice is no file of this node's: the strict reader refuses it.
  ASSERT_TRUE(write_file_atomic(copies.path / "pack.enc.json", R"({"v":"1",)" + written.substr(1), 0600));
  // substr(1) dropped the opening brace of the written file, so its own "v" follows the one put in
  // front.
  auto twice = read_pack_file(copies.path);
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("duplicate field `v`"), std::string::npos) << twice.error();

  // Fields changed after the read are checked as this node writes them; signing drops the read.
  ASSERT_TRUE(write_file_atomic(copies.path / "pack.enc.json", extended_signed, 0600));
  PackFile pack = *read_pack_file(copies.path);
  ASSERT_EQ(pack_file_signature(pack, owner), PackSignature::valid);
  pack.updated_at = "2099-01-01T00:00:00+00:00";
  EXPECT_EQ(pack_file_signature(pack, owner), PackSignature::invalid);
  ASSERT_TRUE(sign_pack_file(pack, id));
  // Once signed, the pack is judged by its fields and no longer by the text it was read from.
  EXPECT_FALSE(pack.read_as);
  EXPECT_EQ(pack_file_signature(pack, owner), PackSignature::valid);
}

// A rotation writes the key file with old and new keys, then the pack file, then the key file
// with the new keys alone. Cut after its first write, the old keys open the pack; cut after its
// second, the new keys do. The open settles in memory only and never writes the key file; the
// next save writes the settled keys.
TEST(PackRotateKeys, CutShortRotationIsSettledOnOpen) {
  PackOpsDir d;
  Db db = ops_db();
  Secret32 id = secret_of(7);
  const fsys::path keys_path = d.path / kPackKeysFileName;
  auto key_hex = [](const PackKeys& k, const char* section) { return hex_encode(k.keys.at(section).view()); };
  // Opens the key file's text directly, without the settling that load_pack_keys does, so
  // `previous` shows what is really on disk.
  auto on_disk = [&] { return *open_pack_keys_text(text_of(keys_path), id); };
  auto texts = [&] {
    std::vector<std::string> out;
    auto sections = load_pack_sections(d.path, id);
    // An error becomes the single element of the list, so a failed load shows its message in the
    // comparison.
    if (!sections) return std::vector<std::string>{sections.error()};
    for (auto& [sid, text] : *sections) out.push_back(sid + "=" + text);
    return out;
  };
  ASSERT_TRUE(save_pack(db, d.path, id, {{"summary", "s"}, {"experience", "e"}}));
  const PackKeys first = *load_pack_keys(d.path, id);

  SectionKeys waiting = first.keys;
  // The state after the first write: the file names a new summary key that the pack is not sealed
  // under yet, with the working key kept as previous.
  waiting.insert_or_assign("summary", secret_of(1));
  ASSERT_TRUE(write_pack_keys(d.path, id, first.pack_id, waiting, {{"summary", first.keys.at("summary")}}));
  const std::string cut = text_of(keys_path);
  PackKeys settled = *load_pack_keys(d.path, id);
  // Settling picks the key that fits the pack, here the old one, and drops the other in memory.
  // The file text compared below must not change.
  EXPECT_EQ(key_hex(settled, "summary"), key_hex(first, "summary"));
  EXPECT_TRUE(settled.previous.empty());
  EXPECT_EQ(text_of(keys_path), cut);
  EXPECT_EQ(texts(), (std::vector<std::string>{"experience=e", "summary=s"}));
  // The save touches another section, yet it writes the settled keys for all of them, so the
  // unused summary key is gone from disk.
  ASSERT_TRUE(save_pack(db, d.path, id, {{"experience", "e2"}}));
  EXPECT_TRUE(on_disk().previous.empty());
  EXPECT_EQ(key_hex(on_disk(), "summary"), key_hex(first, "summary"));

  ASSERT_TRUE(rotate_pack_keys(db, d.path, id, {"summary"}));
  const PackKeys rotated = on_disk();
  EXPECT_TRUE(rotated.previous.empty());
  // If rotation had kept the old key, the checks below could not tell which of the two was chosen.
  ASSERT_NE(key_hex(rotated, "summary"), key_hex(first, "summary"));
  // The state after the second write: the pack is already sealed under the rotated key, and the
  // old one is still listed as previous. This time the new key must win.
  ASSERT_TRUE(write_pack_keys(d.path, id, rotated.pack_id, rotated.keys, {{"summary", first.keys.at("summary")}}));
  const std::string cut_late = text_of(keys_path);
  EXPECT_EQ(key_hex(*load_pack_keys(d.path, id), "summary"), key_hex(rotated, "summary"));
  EXPECT_EQ(texts(), (std::vector<std::string>{"experience=e2", "summary=s"}));
  EXPECT_EQ(text_of(keys_path), cut_late);
  ASSERT_TRUE(save_pack(db, d.path, id, {{"experience", "e3"}}));
  EXPECT_TRUE(on_disk().previous.empty());
  EXPECT_EQ(key_hex(on_disk(), "summary"), key_hex(rotated, "summary"));
  EXPECT_EQ(texts(), (std::vector<std::string>{"experience=e3", "summary=s"}));
}

TEST(PackFileReader, DamagedFilesGiveTheirMessagesAndSavesKeepThem) {
  PackOpsDir d;
  Db db = ops_db();
  Secret32 id = secret_of(7);
  auto m = save_pack(db, d.path, id, {{"summary", "s"}});
  ASSERT_TRUE(m);
  std::string good = text_of(d.path / "pack.enc.json");
  std::string path = (d.path / "pack.enc.json").string();
  const std::pair<std::string, std::string> cases[] = {
      {good.substr(0, good.size() / 2), path + ": EOF while parsing"},
      {R"({"v":"1","id":"a","id":"b"})", path + ": duplicate field `id`"},
      {std::string(17u << 20, ' '), path + ": "},
      {R"({"v":"1","id":"a","owner":"o","createdAt":"c","updatedAt":"u","envelopes":[{"id":"s"}]})", path + ": missing field `nonce`"},
  };
  // Just the pack file is damaged and the key file stays good, so load_pack_sections has to pass
  // on the pack reader's error unchanged.
  for (const auto& [text, prefix] : cases) {
    ASSERT_TRUE(write_file_atomic(d.path / "pack.enc.json", text));
    auto r = read_pack_file(d.path);
    ASSERT_FALSE(r);
    // Compares the beginning alone, as the parser's messages may go on with a position.
    EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
    EXPECT_EQ(load_pack_sections(d.path, id).error(), r.error());
  }
  // Saving over a broken pack file starts a new pack and keeps the old files aside.
  auto fresh = save_pack(db, d.path, id, {{"summary", "новое"}});
  ASSERT_TRUE(fresh);
  // The old id is not taken over from a file that cannot be read, although the key file of that
  // pack still opens.
  EXPECT_NE(fresh->id, m->id);
  int backups = 0;
  for (const auto& e : fsys::directory_iterator(d.path))
    if (e.path().filename().string().find(".bak-") != std::string::npos) ++backups;
  // One backup is the broken pack file, the other the key file, which would no longer match the
  // new pack's id.
  EXPECT_EQ(backups, 2);
  EXPECT_EQ(load_pack_sections(d.path, id)->at(0).second, "новое");
}
