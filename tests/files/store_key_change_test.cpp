// A store's sealed secrets after the node's key changed (identity-import of another key): named
// as sealed under another key, never replaced by their shown form, never sent as "***".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "../support/temp_dir.hpp"
#include "../support/tiny_http_server.hpp"
#include "bin/twctl/command.hpp"
#include "db/meta.hpp"
#include "db/open.hpp"
#include "files/blob_config.hpp"
#include "files/pack_files.hpp"
#include "keystore/keystore.hpp"
#include "pack/ops.hpp"
#include "util/encoding.hpp"

using namespace tw;

namespace {

constexpr const char* kKeyChangePassword = "пароль-узла";

Secret32 key_change_secret(uint8_t b) {
  uint8_t raw[32];
  std::fill(raw, raw + 32, b);
  return Secret32(raw);
}

// A node driven through twctl's handlers whose keystore can be swapped for another key's.
struct KeyChangeNode {
  twtest::TempDir d{"tw-key-change"};
  Db db = [] {
    auto opened = db_open(":memory:");
    EXPECT_TRUE(opened && migrate_schema(*opened));
    return std::move(*opened);
  }();
  std::filesystem::path data() const { return d.path / "data"; }
  // What identity-import leaves: the keystore of `secret` under the same password.
  void use_key(uint8_t b) {
    KdfParams kdf = kdf_params_default();
    kdf.m = 8;
    kdf.t = 1;
    auto created = keystore_create(data(), key_change_secret(b), kKeyChangePassword, "импортированный ключ", kdf);
    ASSERT_TRUE(created) << created.error();
  }
  Result<Json> run(const std::string& name, cli::OptionMap opts) {
    opts["password"] = kKeyChangePassword;
    cli::CommandContext ctx{name, db, data(), std::move(opts)};
    return cli::command_table().at(name)(ctx);
  }
  // A pack under the key now in use, with one file to upload.
  void pack_with_file(uint8_t b) {
    ASSERT_TRUE(save_pack(db, data(), key_change_secret(b), {{"summary", "s"}}));
    const auto in = d.path / "note.txt";
    std::ofstream(in, std::ios::binary) << "заметка для хранилища";
    auto added = add_pack_file(db, data(), key_change_secret(b), in, std::nullopt, std::nullopt, {}, "file");
    ASSERT_TRUE(added) << added.error();
  }
};

// Every request a loopback proxy is sent, answered 200.
struct RecordingProxy {
  std::mutex mu;
  std::vector<std::string> seen;
  test::TinyServer server{[this](const std::string& req) {
    std::lock_guard<std::mutex> g(mu);
    seen.push_back(req);
    return test::ok_reply("");
  }};
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(mu);
    return seen;
  }
};

std::string basic_auth(std::string_view user_password) {
  return "Proxy-Authorization: Basic " + base64_encode(as_bytes(user_password));
}

}  // namespace

TEST(StoreKeyChange, ProxySealedUnderAnotherKeyIsNamedAndNeverSentShown) {
  RecordingProxy proxy;
  const std::string port = std::to_string(proxy.server.port());
  const std::string whole = "http://pxu:Zq9proxy@127.0.0.1:" + port;
  const std::string shown = "http://pxu:***@127.0.0.1:" + port;
  KeyChangeNode n;
  n.use_key(1);
  ASSERT_TRUE(n.run("blob-set", {{"kind", "http"}, {"base", "http://127.0.0.1:9/pin"}, {"proxy", whole}}));
  n.use_key(2);
  n.pack_with_file(2);

  const std::string sealed_elsewhere =
      "секреты хранилища запечатаны другим ключом и этим ключом узла не открываются (ключ сменился?) — введите "
      "заново адреса с паролем (proxy) и секретный ключ или токен, если они были заданы";
  const std::string unopened = "proxy: пароль в адресе «" + shown +
                               "» не открывается этим ключом узла (запечатан другим или не сохранён) — введите адрес "
                               "с паролем заново";
  const std::string record = *meta_get(n.db, kBlobStoreKey);
  // A save naming no URL, with a new token, or with the shown proxy given back: refused, the
  // record untouched.
  for (cli::OptionMap opts : {cli::OptionMap{{"kind", "http"}, {"token", "T"}},
                              cli::OptionMap{{"kind", "http"}, {"token", "T"}, {"proxy", shown}}}) {
    auto set = n.run("blob-set", opts);
    EXPECT_FALSE(set);
    if (!set) {
      EXPECT_EQ(set.error(), unopened);
    }
    EXPECT_EQ(*meta_get(n.db, kBlobStoreKey), record);
  }
  // Nothing new to seal: the sealed secrets are kept as they are.
  ASSERT_TRUE(n.run("blob-set", {{"kind", "http"}, {"base", "http://127.0.0.1:10/pin"}}));
  EXPECT_EQ(read_blob_config(n.db)->secret_enc, blob_config_from_text(record)->secret_enc);
  for (const char* command : {"blob-status", "files-upload", "blob-ensure"}) {
    auto r = n.run(command, {});
    EXPECT_FALSE(r) << command;
    if (!r) {
      EXPECT_EQ(r.error(), sealed_elsewhere) << command;
    }
  }

  // The state a save that dropped the sealed proxy left: the shown form alone, a new seal.
  BlobConfig dropped = *read_blob_config(n.db);
  dropped.proxy.clear();
  ASSERT_TRUE(save_blob_config(n.db, key_change_secret(2), dropped, "", "T"));
  dropped = *read_blob_config(n.db);
  dropped.proxy = shown;
  ASSERT_TRUE(meta_set(n.db, kBlobStoreKey, blob_config_to_text(dropped)));
  for (const char* command : {"blob-status", "files-upload"}) {
    auto r = n.run(command, {});
    EXPECT_FALSE(r) << command;
    if (!r) {
      EXPECT_EQ(r.error(), unopened) << command;
    }
  }
  for (const auto& req : proxy.requests()) EXPECT_EQ(req.find(basic_auth("pxu:***")), std::string::npos) << req;
  EXPECT_TRUE(proxy.requests().empty());

  // Entered again, whole: the upload goes through the proxy with the password given.
  ASSERT_TRUE(n.run("blob-set", {{"kind", "http"}, {"proxy", "http://pxu:Zq9again@127.0.0.1:" + port}}));
  auto up = n.run("files-upload", {});
  ASSERT_TRUE(up) << up.error();
  const auto requests = proxy.requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& req : requests) {
    EXPECT_NE(req.find(basic_auth("pxu:Zq9again")), std::string::npos) << req;
    EXPECT_EQ(req.find(basic_auth("pxu:***")), std::string::npos) << req;
  }
}
