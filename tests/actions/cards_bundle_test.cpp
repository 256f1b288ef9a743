/*
 * Exports worker and company cards to a password-encrypted JSON bundle and imports them into
 * another node's database, checking both the success path and the refusals. A bundle has a
 * readable header and an encrypted inner part, so the tests either go through the real export or
 * seal their own inner text with cheap key derivation and then alter header members. Refused
 * imports are followed by a read of the local card, to prove that a failure leaves it as it was.
 * Nodes built from the same secret share an identity, which keeps key mismatch out of tests that
 * are about something else.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sodium.h>

#include <functional>
#include <regex>

#include "actions/bundle.hpp"
#include "cards_test_util.hpp"
#include "util/fs.hpp"

using namespace tw;
using namespace tw::testing_cards;
namespace fsys = std::filesystem;

namespace {

// Members are initialised in declaration order, so dir must stay above ks, whose keystore is
// written into dir.path. Two nodes made with the default secret have the same pubkey but separate
// directories and databases.
struct BundleNode {
  TempDir dir;
  Db db = memory_db();
  KeystoreFile ks;
  explicit BundleNode(const char* secret = kSecretA) : ks(make_keystore(dir.path, secret)) {}
};

// Rewrites one member of a bundle file.
void edit(const fsys::path& p, const char* member, const Json& value, bool erase = false) {
  // Both results are dereferenced unchecked, so the file must exist and hold valid JSON before
  // edit is called.
  Json v = *parse_json(*read_file(p));
  if (erase)
    v.erase(member);
  else
    v[member] = value;
  // A failed ASSERT returns from edit alone, not from the calling test, and compiles only because
  // edit returns void.
  ASSERT_TRUE(write_file_atomic(p, dump_pretty(v)));
}

// A bundle sealed like an export, with small Argon2 parameters to keep the tests quick.
fsys::path seal_bundle(const KeystoreFile& ks, const fsys::path& dir, const std::string& plain) {
  BundleFile f;
  f.kdf = new_bundle_kdf();
  // 64 KiB and one pass, against the 65536 KiB a real export writes. The header carries these
  // values, so the import can derive the same key from them.
  f.kdf.m = 64;
  f.kdf.t = 1;
  f.pubkey = ks.pubkey;
  f.npub = ks.npub;
  f.created_at = "2026-01-01T00:00:00+00:00";
  auto key = derive_key_argon2id(f.kdf, kPassword);
  // A fixed nonce of 24 bytes, the XChaCha20 length; the "other nonce" case relies on its own
  // bytes differing from these.
  Bytes nonce(24, 3);
  // The cipher appends a 16-byte Poly1305 tag, so 100 bytes of text need a buffer of 116.
  Bytes out(plain.size() + 16);
  unsigned long long n = 0;
  // The pubkey is authenticated though not encrypted: changing it in the header later makes
  // decryption fail, as the "edited pubkey" case expects.
  std::string aad = bundle_aad(f.pubkey);
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &n, reinterpret_cast<const uint8_t*>(plain.data()),
                                             plain.size(), reinterpret_cast<const uint8_t*>(aad.data()), aad.size(),
                                             nullptr, nonce.data(), key->data());
  f.nonce = base64_encode(nonce);
  f.ciphertext = base64_encode(out);
  // The name is fixed, so a second call with the same directory replaces the earlier bundle;
  // import one before sealing the next there.
  fsys::path p = dir / "sealed.json";
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(write_file_atomic(p, write_bundle_header(f)));
  return p;
}

BundleInner worker_only() {
  BundleInner in;
  in.worker = sample_worker();
  in.exported_at = "2026-01-01T00:00:00+00:00";
  return in;
}

}  // namespace

TEST(CardsBundle, ExportImportRoundTripAndInfo) {
  BundleNode a, b;
  ASSERT_TRUE(save_profile_row(a.db, sample_worker()));
  ASSERT_TRUE(save_company_row(a.db, sample_company()));
  // Nothing here creates out/deep, so the export has to make the parent directories itself.
  fsys::path target = a.dir.path / "out" / "deep" / "cards.json";
  auto r = export_cards_bundle(a.db, a.dir.path, kPassword, target, "  моя подсказка ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->has_worker && r->has_company);
  EXPECT_EQ(r->pubkey, a.ks.pubkey);
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // Readable and writable by the owner alone, even though the content is encrypted.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(r->bytes, static_cast<uint64_t>(st.st_size));
  // Integer division rounds down: a file of 1500 bytes is reported as 1 КиБ.
  EXPECT_EQ(r->summary, fmt::format("экспортировано в {} ({} КиБ, зашифровано паролем)", target.string(),
                                    st.st_size / 1024));

  std::string text = *read_file(target);
  // Position 0 pins the very start of the file: the member order, the two-space indent and the
  // version.
  EXPECT_EQ(text.find("{\n  \"format\": \"ravirada-dored-iruzov\",\n  \"version\": 1,\n  \"pubkey\": "), 0u);
  auto info = read_bundle_file(target);
  ASSERT_TRUE(info) << info.error();
  // The hint was passed with spaces at both ends and comes back trimmed.
  EXPECT_EQ(info->hint, "моя подсказка");
  EXPECT_EQ(base64_decode(info->nonce)->size(), 24u);
  Json iv = to_value(*info);
  EXPECT_EQ(iv.size(), 10u);
  EXPECT_EQ(iv["kdf"]["m"], 65536);

  auto imp = import_cards_bundle(b.db, b.dir.path, kPassword, target, false);
  ASSERT_TRUE(imp) << imp.error();
  EXPECT_TRUE(imp->same_identity);
  EXPECT_TRUE(imp->worker_imported && imp->company_imported);
  EXPECT_EQ(imp->summary, "карточка соискателя импортирована; карточка компании импортирована; публикация не выполнялась");
  // The first star unwraps the result of the read, the second the optional card, so whole rows are
  // compared.
  EXPECT_EQ(**read_profile_row(b.db), sample_worker());
  EXPECT_EQ(**read_company_row(b.db), sample_company());

  // Filled cards are kept without --overwrite.
  auto again = import_cards_bundle(b.db, b.dir.path, kPassword, target, false);
  EXPECT_EQ(again->summary,
            "карточка соискателя пропущена (уже заполнена); карточка компании пропущена (уже заполнена); "
            "публикация не выполнялась");
}

TEST(CardsBundle, ExportRefusals) {
  BundleNode a;
  auto none = export_cards_bundle(a.db, a.dir.path, kPassword, a.dir.path / "x.json", "");
  EXPECT_EQ(none.error(), "карточки пусты — экспортировать нечего");
  ASSERT_TRUE(save_profile_row(a.db, sample_worker()));
  auto wrong = export_cards_bundle(a.db, a.dir.path, "не тот пароль", a.dir.path / "x.json", "");
  EXPECT_EQ(wrong.error(), "неверный пароль или повреждённый keystore");
  EXPECT_FALSE(fsys::exists(a.dir.path / "x.json"));

  // Default name in the data directory; an empty company card is not exported.
  ASSERT_TRUE(save_company_row(a.db, CompanyRow{}));
  auto r = export_cards_bundle(a.db, a.dir.path, kPassword, std::nullopt, "");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->has_company);
  fsys::path p(r->path);
  EXPECT_EQ(p.parent_path(), a.dir.path);
  // substr(5, 8) skips the "npub1" prefix and takes the next eight characters; groups of eight and
  // four digits follow.
  EXPECT_TRUE(std::regex_match(p.filename().string(),
                               std::regex("tarnwick-cards-" + a.ks.npub.substr(5, 8) + R"(-\d{8}-\d{4}\.zarerud\.json)")));
  EXPECT_TRUE(parse_json(*read_file(p)));
}

TEST(CardsBundle, DamagedOrForeignFilesChangeNothing) {
  BundleNode a, b, other(kSecretB);
  const fsys::path good = seal_bundle(a.ks, a.dir.path, bundle_inner_to_text(worker_only()));
  const std::string original = *read_file(good);
  ProfileRow local;
  local.headline = "Local";
  ASSERT_TRUE(save_profile_row(b.db, local));

  struct Case {
    const char* name;
    std::function<void(const fsys::path&)> damage;
    std::string error;  // exact, or a prefix ending with "…"
  };
  // One message serves a wrong password, a changed nonce and a changed pubkey, since a failed
  // authentication tag does not tell which was at fault.
  const std::string decrypt = "не удалось расшифровать: неверный пароль или файл повреждён";
  std::vector<Case> cases = {
      {"not json", [](const fsys::path& p) { ASSERT_TRUE(write_file_atomic(p, "hello")); },
       "это не файл карточек tarnwick: …"},
      {"truncated", [&](const fsys::path& p) { ASSERT_TRUE(write_file_atomic(p, original.substr(0, 100))); },
       "это не файл карточек tarnwick: EOF while parsing…"},
      {"newer", [](const fsys::path& p) { edit(p, "version", 2); },
       "файл новее приложения (версия 2), обновите tarnwick"},
      {"format", [](const fsys::path& p) { edit(p, "format", "dozoredi-vizuvure"); },
       "неизвестный формат dozoredi-vizuvure: ожидался ravirada-dored-iruzov"},
      {"cipher", [](const fsys::path& p) { edit(p, "cipher", "aes"); }, "неизвестный шифр aes"},
      {"no npub", [](const fsys::path& p) { edit(p, "npub", nullptr, true); },
       "это не файл карточек tarnwick: missing field `npub`"},
      {"short nonce", [](const fsys::path& p) { edit(p, "nonce", base64_encode(Bytes(12, 1))); },
       "некорректный nonce (ожидалось 24 байта)"},
      {"bad nonce", [](const fsys::path& p) { edit(p, "nonce", "***"); }, "nonce: …"},
      {"other nonce", [](const fsys::path& p) { edit(p, "nonce", base64_encode(Bytes(24, 7))); }, decrypt},
      {"edited pubkey", [&](const fsys::path& p) { edit(p, "pubkey", other.ks.pubkey); }, decrypt},
      {"missing file", [](const fsys::path& p) { fsys::remove(p); }, "чтение …"},
  };
  for (const auto& c : cases) {
    fsys::path p = b.dir.path / "damaged.json";
    // Each case damages the same path in place, so the intact text is restored first and damage
    // never adds up.
    ASSERT_TRUE(write_file_atomic(p, original));
    c.damage(p);
    // Overwrite is on and the identity matches, so neither a filled card nor a foreign key can be
    // the reason for the refusal.
    auto r = import_cards_bundle(b.db, b.dir.path, kPassword, p, true);
    ASSERT_FALSE(r) << c.name;
    // The ellipsis takes three bytes in UTF-8, hence the 3: it is cut off and the rest must match
    // the start of the error.
    if (c.error.size() >= 3 && c.error.substr(c.error.size() - 3) == "…")
      EXPECT_EQ(r.error().rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << c.name << ": " << r.error();
    else
      EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ((*read_profile_row(b.db))->headline, "Local") << c.name;
  }
  // Version 0 and a missing hint are accepted.
  fsys::path p = b.dir.path / "v0.json";
  ASSERT_TRUE(write_file_atomic(p, original));
  edit(p, "version", 0);
  edit(p, "hint", nullptr, true);
  EXPECT_EQ(read_bundle_file(p)->hint, "");
  // On import a wrong password shows up as a failed decryption of the bundle, unlike the keystore
  // error that export gives.
  auto wrong = import_cards_bundle(b.db, b.dir.path, "неверный пароль", p, true);
  EXPECT_EQ(wrong.error(), decrypt);
  EXPECT_TRUE(import_cards_bundle(b.db, b.dir.path, kPassword, p, true));
  EXPECT_EQ((*read_profile_row(b.db))->headline, "Backend developer");

  // Another identity: refused without --overwrite, imported with a warning with it.
  auto refused = import_cards_bundle(other.db, other.dir.path, kPassword, good, false);
  EXPECT_EQ(refused.error(), "файл от другого ключа (" + a.ks.npub +
                                 "), для импорта в текущую личность добавьте --overwrite");
  // This database was empty, so the foreign key alone caused the refusal, and nothing was written.
  EXPECT_FALSE(*read_profile_row(other.db));
  auto forced = import_cards_bundle(other.db, other.dir.path, kPassword, good, true);
  ASSERT_TRUE(forced);
  EXPECT_FALSE(forced->same_identity);
  EXPECT_EQ(forced->summary, "карточка соискателя импортирована; внимание: файл от другого ключа (" + a.ks.npub +
                                 "); публикация не выполнялась");
}

TEST(CardsBundle, InnerCardsAreCheckedBeforeAnyWrite) {
  BundleNode a;
  BundleInner empty;
  // Any text passes here: the import needs the member to be present but does not require a date.
  empty.exported_at = "t";
  auto r = import_cards_bundle(a.db, a.dir.path, kPassword, seal_bundle(a.ks, a.dir.path, bundle_inner_to_text(empty)),
                               false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->summary, "в файле не было карточек; публикация не выполнялась");

  BundleInner bad = worker_only();
  bad.company = sample_company();
  // Only the company card is invalid. The valid worker card beside it shows whether checking
  // finishes before the first write.
  bad.company->inn = "123";
  auto refused =
      import_cards_bundle(a.db, a.dir.path, kPassword, seal_bundle(a.ks, a.dir.path, bundle_inner_to_text(bad)), false);
  EXPECT_EQ(refused.error(), kInnError);
  EXPECT_FALSE(*read_profile_row(a.db));  // the worker card was not written either

  // This text decrypts properly, so the error comes from parsing the inner part, where exportedAt
  // is required.
  auto broken =
      import_cards_bundle(a.db, a.dir.path, kPassword, seal_bundle(a.ks, a.dir.path, R"({"worker":null})"), false);
  EXPECT_EQ(broken.error(), "содержимое файла: missing field `exportedAt`");
}

// A bundle whose Argon2 parameters exceed the bounds is refused by the header check, whatever the
// password, before any key is derived; neither the file nor the cards change.
TEST(CardsBundle, HostileKdfParametersAreRefused) {
  BundleNode a, b;
  const fsys::path good = seal_bundle(a.ks, a.dir.path, bundle_inner_to_text(worker_only()));
  const std::string made = *read_file(good);
  ProfileRow local;
  local.headline = "Local";
  ASSERT_TRUE(save_profile_row(b.db, local));
  struct Case {
    const char* member;
    // The shifted values stay far below the 32-bit maximum but still exceed the limits: 3u << 20
    // is 3145728 КиБ, three times the permitted 1048576.
    uint64_t value;
    std::string error;
  } cases[] = {
      {"t", 4294967295u, "параметры Argon2id: число проходов t = 4294967295 больше допустимых 48"},
      {"m", 4294967295u, "параметры Argon2id: память m = 4294967295 КиБ больше допустимых 1048576 КиБ"},
      {"m", 3u << 20, "параметры Argon2id: память m = 3145728 КиБ больше допустимых 1048576 КиБ"},
      {"p", 1u << 24, "параметры Argon2id: число потоков p = 16777216 больше допустимых 16"},
  };
  for (const auto& c : cases) {
    // Starting from the intact text each time leaves exactly one parameter out of bounds per case.
    Json v = *parse_json(made);
    v["kdf"][c.member] = c.value;
    const fsys::path p = a.dir.path / "crafted.json";
    const std::string crafted = dump_pretty(v);
    ASSERT_TRUE(write_file_atomic(p, crafted));
    EXPECT_EQ(read_bundle_file(p).error(), c.error) << c.member;
    // Had a key been derived, the second password would have produced the decryption error instead
    // of this one.
    for (const char* password : {kPassword, "не тот пароль"})
      EXPECT_EQ(import_cards_bundle(b.db, b.dir.path, password, p, true).error(), c.error) << c.member;
    EXPECT_EQ(*read_file(p), crafted);
    EXPECT_EQ((*read_profile_row(b.db))->headline, "Local");
  }
  // The unaltered bundle still imports, so the refusals above came from the changed parameters and
  // not from the file itself.
  EXPECT_TRUE(import_cards_bundle(b.db, b.dir.path, kPassword, good, true));
  EXPECT_EQ((*read_profile_row(b.db))->headline, "Backend developer");
}
