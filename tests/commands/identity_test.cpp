/*
 * Drives the identity commands by name through a DesktopNode, whose call blocks until the answer
 * arrives. Each test builds its own node on a temporary data directory, so no keystore or session
 * leaks between tests. Within a test the steps share that state and depend on their order: a
 * refused command must leave the keystore and the lock as they were for the next step.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "crypto/event.hpp"
#include "db/meta.hpp"
#include "node_fixture.hpp"

using tw::Json;
using twtest::DesktopNode;

TEST(IdentityCommands, CreateOpensSessionAndRefusesASecondKey) {
  DesktopNode n;
  auto st = n.call("identity_status");
  ASSERT_TRUE(st.ok);
  EXPECT_EQ(st.payload, R"({"exists":false,"pubkey":null,"npub":null,"did":null,"label":null,"createdAt":null,)"
                        R"("keystorePath":")" + tw::keystore_path(n.state->data_dir).string() + "\"}");

  // Seven characters is too short; the refusal must leave no open session and no pubkey in the
  // database.
  auto shortpw = n.call("identity_create", {{"password", "1234567"}, {"label", "узел"}});
  EXPECT_FALSE(shortpw.ok);
  EXPECT_FALSE(n.call("lock_status").json()["unlocked"].get<bool>());
  {
    // The inner block ends the hold on the database before the next command runs, as that command
    // may need the same lock.
    auto db = n.state->db.lock();
    EXPECT_FALSE(tw::meta_get(**db, "nostr_pubkey"));
  }

  auto c = n.call("identity_create", {{"password", "пароль-узла"}, {"label", "личный узел"}});
  ASSERT_TRUE(c.ok) << c.payload;
  Json v = c.json();
  EXPECT_EQ(v["nsec"].get<std::string>().rfind("nsec1", 0), 0u);
  EXPECT_EQ(v["status"]["exists"], true);
  EXPECT_EQ(v["status"]["label"], "личный узел");
  // Checked on the raw text, because a lookup by key would not show that status comes first.
  EXPECT_EQ(c.payload.find("{\"status\":"), 0u);
  auto ls = n.call("lock_status").json();
  EXPECT_EQ(ls["unlocked"], true);
  EXPECT_EQ(ls["pubkey"], v["status"]["pubkey"]);

  auto again = n.call("identity_create", {{"password", "пароль-другой"}, {"label", "x"}});
  EXPECT_EQ(again.payload, "keystore уже есть: " + tw::keystore_path(n.state->data_dir).string() +
                               ". Импортируйте другой nsec или удалите файл вручную");
  EXPECT_EQ(n.call("identity_status").json()["pubkey"], v["status"]["pubkey"]);

  // With the session open, "" means the session's password.
  auto nsec = n.call("identity_export_nsec", {{"password", ""}});
  ASSERT_TRUE(nsec.ok) << nsec.payload;
  EXPECT_EQ(nsec.json(), v["nsec"]);
  // Once locked, there is no session password for "" to stand for, so the same argument that
  // worked for the export is now refused.
  n.call("lock_session");
  EXPECT_EQ(n.call("identity_unlock", {{"password", ""}}).payload,
            "приложение заблокировано: введите пароль keystore на экране разблокировки");
  // The key was created without the outer spaces, so this passes only if unlocking ignores them.
  auto un = n.call("identity_unlock", {{"password", " пароль-узла "}});
  ASSERT_TRUE(un.ok) << un.payload;
  EXPECT_EQ(un.json()["pubkey"], v["status"]["pubkey"]);
  EXPECT_TRUE(n.call("lock_status").json()["unlocked"].get<bool>());
}

TEST(IdentityCommands, ImportReplacesWithBackupAndRefusesBadSecrets) {
  DesktopNode n;
  // Written straight to disk rather than by a command, so a keystore exists while the session
  // stays locked.
  n.make_keystore("старый-пароль");
  const std::string hex = "b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef";
  auto npub = n.call("identity_import",
                     {{"secret", *tw::npub_encode("dff5b15a5274a0c12bc3b0267af801d59ac55161c5640516c496fa55d1f30c3a")},
                      {"password", "новый-пароль"},
                      {"label", "импортированный ключ"}});
  EXPECT_FALSE(npub.ok);
  EXPECT_EQ(npub.payload.rfind("секретный ключ: ", 0), 0u) << npub.payload;  // only "nsec1" is bech32
  // 62 digits are still valid hex but give 31 bytes, so the length check is what answers.
  auto short_hex = n.call("identity_import", {{"secret", hex.substr(0, 62)}, {"password", "новый-пароль"}, {"label", "x"}});
  EXPECT_FALSE(short_hex.ok);
  EXPECT_EQ(short_hex.payload, "секретный ключ должен быть 32 байта");
  EXPECT_FALSE(n.call("lock_status").json()["unlocked"].get<bool>());

  auto ok = n.call("identity_import", {{"secret", "  " + hex + "\n"}, {"password", "новый-пароль"}, {"label", "импорт"}});
  ASSERT_TRUE(ok.ok) << ok.payload;
  EXPECT_EQ(ok.json()["label"], "импорт");
  EXPECT_TRUE(n.call("lock_status").json()["unlocked"].get<bool>());
  int backups = 0;
  for (auto& e : std::filesystem::directory_iterator(n.state->data_dir))
    if (e.path().filename().string().rfind("keystore.json.bak-", 0) == 0) ++backups;
  // Exactly one also shows that the two refused imports made no backup.
  EXPECT_EQ(backups, 1);
}
