#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "crypto/event.hpp"
#include "db/meta.hpp"
#include "db/open.hpp"
#include "keystore/keystore.hpp"
#include "sdjwt/did_key.hpp"
#include "util/encoding.hpp"
#include "util/fs.hpp"
#include "../support/temp_dir.hpp"

using namespace tw;
namespace fsys = std::filesystem;

namespace {
struct KeystoreDir : twtest::TempDir {
  KeystoreDir() : twtest::TempDir("tw-keystore") {}
};

// Small parameters keep the tests quick; the defaults are exercised once.
KdfParams fast_kdf() {
  KdfParams k;
  k.m = 64;
  k.t = 1;
  k.p = 1;
  return k;
}

Secret32 secret_hex(const std::string& h) { return Secret32(hex_decode(h)->data()); }
const char* kSk = "b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef";

std::string slurp(const fsys::path& p) { return *read_file(p); }
void spit(const fsys::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
}  // namespace

TEST(Keystore, CreateUnlockAndFileShape) {
  KeystoreDir d;
  auto c = keystore_create(d.path / "sub", secret_hex(kSk), "пароль-надёжный", "мой ключ", fast_kdf());
  ASSERT_TRUE(c) << c.error();
  struct stat st{};
  ASSERT_EQ(stat(c->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = slurp(c->path);
  EXPECT_EQ(text.substr(0, 17), "{\n  \"version\": 1,");
  EXPECT_NE(text.back(), '\n');
  auto j = *parse_ojson(text);
  std::vector<std::string> names;
  for (auto it = j.begin(); it != j.end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"version", "format", "label", "pubkey", "compressed", "npub", "did",
                                             "created_at", "kdf", "cipher", "nonce", "ciphertext"}));
  EXPECT_EQ(j["format"], "dozoredi-vizuvure");
  EXPECT_EQ(j["cipher"], "xchacha20poly1305");
  EXPECT_EQ(base64_decode(j["kdf"]["salt"].get<std::string>())->size(), 16u);
  EXPECT_EQ(base64_decode(j["nonce"].get<std::string>())->size(), 24u);
  EXPECT_EQ(base64_decode(j["ciphertext"].get<std::string>())->size(), 48u);
  EXPECT_EQ(j["did"].get<std::string>().rfind("did:key:zQ3s", 0), 0u);
  EXPECT_EQ(j["created_at"].get<std::string>().substr(19).find("+00:00") != std::string::npos, true);

  auto kp = keystore_open(d.path / "sub", "пароль-надёжный");
  ASSERT_TRUE(kp) << kp.error();
  EXPECT_EQ(hex_encode(kp->secret().view()), kSk);
  EXPECT_EQ(*keystore_export_nsec(d.path / "sub", "пароль-надёжный"), c->nsec);
  EXPECT_EQ(keystore_open(d.path / "sub", "неверный-пароль").error(), "неверный пароль или повреждённый keystore");
}

TEST(Keystore, DefaultParametersAgreeWithArgon2Command) {
  // The Debian argon2 tool derives the same key for the same parameters.
  KdfParams k = kdf_params_default();
  k.salt = base64_encode(as_bytes("somesalt-16bytes"));
  auto key = derive_key_argon2id(k, "correct horse");
  ASSERT_TRUE(key) << key.error();
  FILE* f = popen("printf %s 'correct horse' | argon2 somesalt-16bytes -id -t 3 -k 65536 -p 1 -l 32 -r", "r");
  ASSERT_NE(f, nullptr);
  char buf[128] = {};
  ASSERT_NE(fgets(buf, sizeof buf, f), nullptr);
  pclose(f);
  EXPECT_EQ(std::string(buf).substr(0, 64), hex_encode(key->view()));

  // Other lanes, salts and costs (one lane with a 16-byte salt, or any other shape, take two
  // different libraries): the same key as the tool.
  struct Case {
    uint32_t p, t, m;
    std::string salt;
  } cases[] = {{2, 1, 64, "somesalt"}, {1, 1, 64, "somesalt"}, {1, 2, 8, "somesalt-16bytes"},
               {1, 1, 64, "a-salt-of-24-bytes-long!"}, {4, 2, 256, "somesalt-16bytes"}};
  for (const auto& c : cases) {
    KdfParams other = fast_kdf();
    other.p = c.p;
    other.t = c.t;
    other.m = c.m;
    other.salt = base64_encode(as_bytes(c.salt));
    auto key2 = derive_key_argon2id(other, "password");
    ASSERT_TRUE(key2) << key2.error();
    f = popen(fmt::format("printf %s password | argon2 '{}' -id -t {} -k {} -p {} -l 32 -r", c.salt, c.t, c.m, c.p)
                  .c_str(),
              "r");
    ASSERT_NE(f, nullptr);
    ASSERT_NE(fgets(buf, sizeof buf, f), nullptr);
    pclose(f);
    EXPECT_EQ(std::string(buf).substr(0, 64), hex_encode(key2->view())) << c.salt << " p=" << c.p;
  }
}

TEST(Keystore, KdfParameterChecks) {
  struct Case {
    std::function<void(KdfParams&)> edit;
    std::string error;
  } cases[] = {
      {[](KdfParams& k) { k.m = 4; }, "параметры Argon2id: memory cost is too small"},
      {[](KdfParams& k) { k.m = 15, k.p = 2; }, "параметры Argon2id: memory cost is too small"},
      {[](KdfParams& k) { k.t = 0; }, "параметры Argon2id: time cost is too small"},
      {[](KdfParams& k) { k.p = 0; }, "параметры Argon2id: not enough threads"},
      {[](KdfParams& k) { k.alg = "scrypt"; }, "неизвестный KDF: scrypt"},
      {[](KdfParams& k) { k.salt = base64_encode(as_bytes("sixsix")); }, "salt короче 8 байт"},
      {[](KdfParams& k) { k.salt = "abc"; }, "salt: неверное дополнение base64 (Invalid padding)"},
  };
  for (auto& c : cases) {
    KdfParams k = fast_kdf();
    k.salt = base64_encode(as_bytes("12345678"));
    c.edit(k);
    EXPECT_EQ(derive_key_argon2id(k, "password").error(), c.error);
  }
}

TEST(Keystore, PasswordLengthCountsCharacters) {
  KeystoreDir d;
  EXPECT_EQ(keystore_create(d.path, secret_hex(kSk), "абвгдеж", "", fast_kdf()).error(),
            "пароль короче 8 символов — keystore не создан");
  EXPECT_FALSE(fsys::exists(d.path / "keystore.json"));
  EXPECT_TRUE(keystore_create(d.path, secret_hex(kSk), "абвгдежз", "", fast_kdf()));
}

TEST(Keystore, ReplacingKeepsBackup) {
  KeystoreDir d;
  ASSERT_TRUE(keystore_create(d.path, secret_hex(kSk), "password1", "a", fast_kdf()));
  std::string first = slurp(d.path / "keystore.json");
  KeyPair other = KeyPair::generate();
  ASSERT_TRUE(keystore_create(d.path, other.secret(), "password2", "b", fast_kdf()));
  int backups = 0;
  for (const auto& e : fsys::directory_iterator(d.path)) {
    std::string name = e.path().filename().string();
    if (name.rfind("keystore.json.bak-", 0) == 0) {
      ++backups;
      EXPECT_EQ(name.size(), std::string("keystore.json.bak-20261213-190000").size());
      EXPECT_EQ(slurp(e.path()), first);
    }
  }
  EXPECT_EQ(backups, 1);
  EXPECT_EQ(hex_encode(keystore_open(d.path, "password2")->secret().view()), hex_encode(other.secret().view()));
}

// The old file is read as every data file is: a FIFO there never makes the backup wait, and
// a file over the cap is refused by its length; either way it is kept and nothing is written.
TEST(Keystore, ReplacingReadsTheOldFileAsADataFile) {
  KeystoreDir d;
  const auto file = d.path / "keystore.json";
  const auto no_backup = [&] {
    for (const auto& e : fsys::directory_iterator(d.path))
      if (e.path().filename().string().rfind("keystore.json.bak-", 0) == 0) return false;
    return true;
  };
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto fifo = keystore_create(d.path, secret_hex(kSk), "password1", "a", fast_kdf());
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), fmt::format("резервная копия keystore: {}: не обычный файл", file.string()));
  EXPECT_TRUE(fsys::is_fifo(file));
  EXPECT_TRUE(no_backup());

  fsys::remove(file);
  const std::string big(kKeystoreMaxBytes + 1, ' ');
  ASSERT_TRUE(write_file_atomic(file, big, 0600));
  auto over = keystore_create(d.path, secret_hex(kSk), "password1", "a", fast_kdf());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), fmt::format("резервная копия keystore: {}: файл больше {} байт", file.string(),
                                      kKeystoreMaxBytes));
  EXPECT_EQ(slurp(file), big);
  EXPECT_TRUE(no_backup());
}

TEST(Keystore, DamagedFilesAreRefused) {
  KeystoreDir d;
  ASSERT_TRUE(keystore_create(d.path, secret_hex(kSk), "password1", "a", fast_kdf()));
  const std::string good = slurp(d.path / "keystore.json");
  auto j = *parse_ojson(good);
  auto edited = [&](const std::function<void(OJson&)>& f) {
    OJson c = j;
    f(c);
    return dump_pretty(c);
  };
  std::string other_pk = pubkey_hex(KeyPair::generate());
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {good.substr(0, good.size() / 2), ""},
      {edited([](OJson& c) { c["version"] = 2; }), "версия keystore 2 не поддержана"},
      {edited([](OJson& c) { c["format"] = "other"; }), "это не keystore tarnwick: format=other"},
      {edited([](OJson& c) { c.erase("cipher"); }), "keystore: missing field `cipher`"},
      {edited([](OJson& c) { c["version"] = -1; }), "keystore: invalid value: integer `-1`, expected u32"},
      {edited([](OJson& c) { c["kdf"]["m"] = 4294967296ull; }),
       "keystore: invalid value: integer `4294967296`, expected u32"},
      {edited([&](OJson& c) { c["pubkey"] = other_pk; }), "неверный пароль или повреждённый keystore"},
      {edited([](OJson& c) { c["nonce"] = "AAAA"; }), "повреждённый keystore: nonce должен быть 24 байта"},
      {edited([](OJson& c) { c["nonce"] = "A"; }), "nonce: неверная длина base64 (Invalid input length: 1)"},
      {edited([](OJson& c) { c["ciphertext"] = "!!"; }), "ciphertext: недопустимый символ base64 (Invalid symbol 33, offset 0.)"},
      {edited([](OJson& c) {
         std::string ct = c["ciphertext"];
         ct[3] = ct[3] == 'A' ? 'B' : 'A';
         c["ciphertext"] = ct;
       }),
       "неверный пароль или повреждённый keystore"},
      {"{\"version\":1,\"version\":1}", "keystore: duplicate field `version`"},
  };
  for (const auto& c : cases) {
    spit(d.path / "keystore.json", c.text);
    auto r = keystore_open(d.path, "password1");
    ASSERT_FALSE(r) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_EQ(r.error().rfind("keystore: ", 0), 0u) << r.error();
    }
  }
  fsys::remove(d.path / "keystore.json");
  EXPECT_EQ(keystore_open(d.path, "password1").error(),
            "чтение " + (d.path / "keystore.json").string() + ": нет такого файла или каталога (No such file or directory, os error 2)");
}

TEST(Keystore, ImportAndMeta) {
  KeystoreDir d;
  auto db = db_open(d.path / "tarnwick.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(migrate_schema(*db));
  KeyPair k = *KeyPair::from_secret(secret_hex(kSk).data());
  std::string nsec = nsec_encode(k.secret());
  auto s = keystore_import(*db, d.path, "  " + nsec + " \n", "password1", "импорт");
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->exists);
  EXPECT_EQ(*s->pubkey, pubkey_hex(k));
  EXPECT_EQ(*s->npub, *npub_encode(pubkey_hex(k)));
  EXPECT_EQ(*s->did, *did_key_from_pubkey(compressed_pubkey_hex(k)));
  EXPECT_EQ(s->keystore_path, (d.path / "keystore.json").string());
  EXPECT_EQ(meta_get(*db, "nostr_pubkey"), pubkey_hex(k));
  EXPECT_EQ(meta_get(*db, "nostr_did"), *s->did);
  EXPECT_EQ(meta_get(*db, "keystore_label"), "импорт");
  EXPECT_EQ(meta_get(*db, "identity_created_at"), *s->created_at);
  auto st = db->prepare("SELECT did FROM profile WHERE id = 1");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->text(0), *s->did);
  EXPECT_EQ(dump_compact(to_json(*s)).substr(0, 24), "{\"exists\":true,\"pubkey\":");

  KeystoreDir e;
  std::string bad_sum = nsec;
  bad_sum.back() = bad_sum.back() == 'x' ? 'q' : 'x';
  auto bad = keystore_import(*db, e.path, bad_sum, "password1", "");
  EXPECT_EQ(bad.error(), "nsec: неверная контрольная сумма bech32 (invalid checksum)");
  EXPECT_EQ(keystore_import(*db, e.path, std::string(64, '0'), "password1", "").error(),
            "секретный ключ: malformed or out-of-range secret key");
  EXPECT_FALSE(fsys::exists(e.path / "keystore.json"));
}

TEST(DidKey, FromCompressedKey) {
  KeyPair k = *KeyPair::from_secret(secret_hex(kSk).data());
  std::string comp = compressed_pubkey_hex(k);
  ASSERT_EQ(comp.size(), 66u);
  auto did = did_key_from_pubkey(comp);
  ASSERT_TRUE(did);
  auto raw = base58btc_decode(did->substr(9));
  ASSERT_TRUE(raw);
  EXPECT_EQ(hex_encode(*raw), "e701" + comp);
  EXPECT_EQ(did_key_from_pubkey("abc").error(), "compressed pubkey: нечётное число шестнадцатеричных цифр (Odd number of digits)");
  EXPECT_EQ(did_key_from_pubkey("zz").error(), "compressed pubkey: недопустимый символ в шестнадцатеричной записи (Invalid character 'z' at position 0)");
  EXPECT_EQ(did_key_from_pubkey(pubkey_hex(k)).error(), "сжатый публичный ключ должен быть 33 байта");
}

// Crafted parameters are refused before the password is used: the same message for the right and
// a wrong password, no derivation, the file untouched. Files written by the system still open.
TEST(Keystore, HostileKdfParametersAreRefusedBeforeDerivation) {
  KeystoreDir d;
  ASSERT_TRUE(keystore_create(d.path, secret_hex(kSk), "password1", "", fast_kdf()));
  const fsys::path file = d.path / "keystore.json";
  const std::string made = slurp(file);
  struct Case {
    const char* member;
    uint64_t value;
    std::string error;
  } cases[] = {
      {"t", 4294967295u, "параметры Argon2id: число проходов t = 4294967295 больше допустимых 48"},
      {"m", 4294967295u, "параметры Argon2id: память m = 4294967295 КиБ больше допустимых 1048576 КиБ"},
      {"m", 3u << 20, "параметры Argon2id: память m = 3145728 КиБ больше допустимых 1048576 КиБ"},
      {"p", 1u << 24, "параметры Argon2id: число потоков p = 16777216 больше допустимых 16"},
      {"p", 17, "параметры Argon2id: число потоков p = 17 больше допустимых 16"},
  };
  for (const auto& c : cases) {
    Json v = *parse_json(made);
    v["kdf"][c.member] = c.value;
    const std::string crafted = dump_pretty(v);
    spit(file, crafted);
    for (const char* password : {"password1", "wrong-password"}) {
      EXPECT_EQ(keystore_open(d.path, password).error(), c.error) << c.member << " " << password;
      EXPECT_EQ(keystore_export_nsec(d.path, password).error(), c.error);
    }
    EXPECT_EQ(slurp(file), crafted);
  }
  spit(file, made);
  EXPECT_TRUE(keystore_open(d.path, "password1"));

  // The limits themselves pass; one above each does not.
  KdfParams edge = kdf_params_default();
  edge.m = kKdfMaxMemoryKib, edge.t = kKdfMaxTime, edge.p = kKdfMaxLanes;
  EXPECT_TRUE(check_kdf_params_bounds(edge));
  EXPECT_TRUE(check_kdf_params_bounds(kdf_params_default()));
  for (uint32_t KdfParams::*field : {&KdfParams::m, &KdfParams::t, &KdfParams::p}) {
    KdfParams over = edge;
    ++(over.*field);
    EXPECT_FALSE(check_kdf_params_bounds(over));
    EXPECT_FALSE(derive_key_argon2id(over, "password"));
  }
}
