// A URL or a secret shown hidden ("user:***@", "***") and given back is never taken as the
// secret, on either front: it keeps the stored one it stands for or is refused. Every command
// of both command tables has a row here, so a command added later has to say what it takes. A
// command said to take no URL gets one with a hidden password in every option it may read, and
// must neither store nor send it.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <set>

#include "../support/directory_fixture.hpp"
#include "ai/ai.hpp"
#include "bin/twctl/command.hpp"
#include "bin/twctl/usage.hpp"
#include "files/blob_config.hpp"
#include "../support/peer_process.hpp"
#include "db/open.hpp"
#include "keystore/keystore.hpp"
#include "listening_port.hpp"
#include "pack_node.hpp"
#include "relay/relays.hpp"
#include "util/text.hpp"
#include "commands/watcher.hpp"

using tw::Json;

namespace {

constexpr const char* kCliPassword = "пароль-cli";

// twctl's handlers on a data directory of their own.
struct CliNode {
  tw::Db db = twtest::memory_db();
  twtest::TempDir dir{"tw-hidden-cli"};
  CliNode() {
    tw::KdfParams kdf = tw::kdf_params_default();
    kdf.m = 8;
    kdf.t = 1;
    auto created = tw::keystore_create(dir.path, twtest::key(7).secret(), kCliPassword, "test", kdf);
    EXPECT_TRUE(created) << created.error();
  }
  tw::Result<Json> run(const std::string& name, tw::cli::OptionMap opts) {
    tw::cli::CommandContext ctx{name, db, dir.path, std::move(opts)};
    return tw::cli::command_table().at(name)(ctx);
  }
  tw::BlobConfig loaded() {
    auto keys = tw::keystore_open(dir.path, kCliPassword);
    EXPECT_TRUE(keys);
    auto c = tw::load_blob_config(db, keys->secret());
    EXPECT_TRUE(c && *c);
    return c && *c ? (*c)->first : tw::BlobConfig{};
  }
};

struct Fronts {
  CliNode cli;
  twtest::PackNode desk;
  tw::BlobConfig desk_loaded() {
    auto keys = tw::keystore_open(desk.state->data_dir, twtest::PackNode::kPassword);
    EXPECT_TRUE(keys);
    auto db = desk.state->db.lock();
    auto c = tw::load_blob_config(**db, keys->secret());
    EXPECT_TRUE(c && *c);
    return c && *c ? (*c)->first : tw::BlobConfig{};
  }
};

// One URL member of the store: its option on each front and where the record keeps it.
struct StoreUrl {
  const char* member;  // record member and twctl option
  const char* desk_arg;
  const char* kind;
  std::string tw::BlobConfig::*field;
};
const StoreUrl kStoreUrls[] = {
    {"endpoint", "endpoint", "s3", &tw::BlobConfig::endpoint},
    {"base", "base", "http", &tw::BlobConfig::base},
    {"api", "api", "ipfs", &tw::BlobConfig::api},
    {"gateway", "gateway", "ipfs", &tw::BlobConfig::gateway},
    {"proxy", "proxy", "http", &tw::BlobConfig::proxy},
};

const std::string kWhole = "http://usr:Zq9pass@store.example/ok";
const std::string kShown = "http://usr:***@store.example/ok";
const std::string kOther = "http://usr:***@elsewhere.example/ok";
// A password holding "/" behind a user and digits that read as a host and a port.
const std::string kSplit = "http://alice.smith:1234/Sq3secret@store.example/ok";

// Refused with a reason that names neither password.
void expect_refused(bool ok, const std::string& payload, const std::string& what) {
  EXPECT_FALSE(ok) << what;
  EXPECT_FALSE(payload.empty()) << what;
  EXPECT_EQ(payload.find("Zq9pass"), std::string::npos) << payload;
  EXPECT_EQ(payload.find("Sq3secret"), std::string::npos) << payload;
}

void cli_blob_set(Fronts& f) {
  CliNode& n = f.cli;
  const tw::cli::OptionMap keyed{{"password", kCliPassword}};
  for (const auto& u : kStoreUrls) {
    auto with = [&](tw::cli::OptionMap o) {
      o.insert(keyed.begin(), keyed.end());
      o["kind"] = u.kind;
      return o;
    };
    ASSERT_TRUE(n.run("blob-set", with({{u.member, kWhole}}))) << u.member;
    // Given back as shown: the sealed password stays, and it is a secret sealed.
    auto back = n.run("blob-set", with({{u.member, kShown}}));
    ASSERT_TRUE(back) << u.member << ": " << back.error();
    EXPECT_EQ((*back)["hasSecrets"], true) << u.member;
    EXPECT_EQ(n.loaded().*u.field, kWhole) << u.member;
    for (const std::string& bad : {kOther, kSplit}) {
      auto r = n.run("blob-set", with({{u.member, bad}}));
      expect_refused(r.ok(), r ? "" : r.error(), u.member);
      EXPECT_EQ(n.loaded().*u.field, kWhole) << u.member;
    }
  }
  // What blob-status shows is what is given back.
  auto status = n.run("blob-status", {{"password", kCliPassword}});
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["store"]["base"], kShown);
  for (const char* secret : {"secret-key", "token"}) {
    tw::cli::OptionMap o = keyed;
    o["kind"] = "s3";
    o[secret] = " *** ";
    auto r = n.run("blob-set", o);
    ASSERT_FALSE(r) << secret;
    EXPECT_NE(r.error().find("«***» — скрытое значение"), std::string::npos) << r.error();
  }
}

void desk_blob_set(Fronts& f) {
  twtest::PackNode& n = f.desk;
  for (const auto& u : kStoreUrls) {
    ASSERT_TRUE(n.keyed("blob_set", {{"kind", u.kind}, {u.desk_arg, kWhole}}).ok) << u.member;
    auto back = n.keyed("blob_set", {{"kind", u.kind}, {u.desk_arg, kShown}});
    ASSERT_TRUE(back.ok) << u.member << ": " << back.payload;
    EXPECT_EQ(back.json()["hasSecrets"], true) << u.member;
    EXPECT_EQ(f.desk_loaded().*u.field, kWhole) << u.member;
    for (const std::string& bad : {kOther, kSplit}) {
      auto r = n.keyed("blob_set", {{"kind", u.kind}, {u.desk_arg, bad}});
      expect_refused(r.ok, r.payload, u.member);
      EXPECT_EQ(f.desk_loaded().*u.field, kWhole) << u.member;
    }
  }
  EXPECT_EQ(n.call("blob_status").json()["store"]["base"], kShown);
  for (const char* secret : {"secretKey", "token"}) {
    auto r = n.keyed("blob_set", {{"kind", "s3"}, {secret, "***"}});
    EXPECT_FALSE(r.ok) << secret;
    EXPECT_NE(r.payload.find("«***» — скрытое значение"), std::string::npos) << r.payload;
  }
}

void cli_s3_presign_refresh(Fronts& f) {
  auto r = f.cli.run("s3-presign-refresh", {{"access-key", "AK"}, {"secret-key", "***"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "секретный ключ S3: «***» — скрытое значение, а не секрет: введите его целиком (пустое "
                       "сохраняет прежний)");
}

void cli_ipfs_gc(Fronts& f) {
  auto r = f.cli.run("ipfs-gc", {{"token", "***"}, {"dry-run", "true"}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("токен IPFS: «***»"), std::string::npos) << r.error();
}

const std::string kRelay = "ws://op:Zq9pass@127.0.0.1:1/a@b";
const std::string kRelayShown = "ws://op:***@127.0.0.1:1/a@b";

std::vector<std::string> relay_rows(tw::Db& db) {
  std::vector<std::string> rows;
  auto st = db.prepare("SELECT url FROM relays WHERE lane = 'private' ORDER BY id");
  while (st && st->step().value_or(false)) rows.push_back(st->text(0));
  return rows;
}

void cli_relays_replace(Fronts& f) {
  CliNode& n = f.cli;
  ASSERT_TRUE(n.run("relays-replace", {{"url", kRelay}, {"lane", "private"}}));
  auto listed = n.run("relays-list", {});
  ASSERT_TRUE(listed);
  bool shown = false;  // with its host
  for (const auto& r : (*listed)["relays"]) shown = shown || r["url"] == kRelayShown;
  EXPECT_TRUE(shown) << listed->dump();
  auto back = n.run("relays-replace", {{"url", kRelayShown + ", wss://relay.example/"}, {"lane", "private"}});
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(relay_rows(n.db), (std::vector<std::string>{kRelay, "wss://relay.example/"}));
  for (const char* bad : {"ws://op:***@127.0.0.2:1/", "ws://alice.smith:1234/Zq9pass@127.0.0.1:1"}) {
    auto r = n.run("relays-replace", {{"url", bad}, {"lane", "private"}});
    expect_refused(r.ok(), r ? "" : r.error(), bad);
  }
  EXPECT_EQ(relay_rows(n.db), (std::vector<std::string>{kRelay, "wss://relay.example/"}));
}

// A node whose database is the file in its data directory, with its key and a keystore: what
// chat-watch opens beside the handler's database.
struct FileNode {
  twtest::TempDir dir{"tw-hidden-file"};
  tw::Db db;
  FileNode() {
    auto opened = tw::db_open(dir.path / "tarnwick.db");
    if (!opened || !tw::migrate_schema(*opened)) throw std::runtime_error("database");
    db = std::move(*opened);
    tw::KdfParams kdf = tw::kdf_params_default();
    kdf.m = 8;
    kdf.t = 1;
    auto created = tw::keystore_create(dir.path, twtest::key(9).secret(), kCliPassword, "test", kdf);
    if (!created || !tw::identity_meta_save(db, created->file)) throw std::runtime_error("keystore");
  }
  tw::Result<Json> run(const std::string& name, tw::cli::OptionMap opts) {
    tw::cli::CommandContext ctx{name, db, dir.path, std::move(opts)};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto r = tw::cli::command_table().at(name)(ctx);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    return r;
  }
};

// The shown form of a stored relay watches that relay; one that stands for no stored row is
// refused before anything is reached.
void cli_chat_watch(Fronts&) {
  FileNode n;
  twtest::ConnectionCounter relay;
  const std::string stored = "ws://op:Zq9pass@127.0.0.1:" + std::to_string(relay.port()) + "/";
  ASSERT_TRUE(tw::relays_replace(n.db, {stored}, "private"));
  const std::string shown = tw::hide_url_userinfo(stored);
  auto watched = n.run("chat-watch", {{"password", kCliPassword}, {"seconds", "1"}, {"relays", shown}});
  ASSERT_TRUE(watched) << watched.error();
  EXPECT_GT(relay.count(), 0) << "the stored relay was not watched";
  const int before = relay.count();
  tw::test::RefusedPort refusing;
  const std::vector<std::string> bad_forms = {
      "ws://op:***@127.0.0.1:" + std::to_string(refusing.port) + "/",
      "ws://alice.smith:1234/Zq9pass@127.0.0.1:" + std::to_string(relay.port())};
  for (const auto& bad : bad_forms) {
    auto r = n.run("chat-watch", {{"password", kCliPassword}, {"seconds", "1"}, {"relays", bad}});
    expect_refused(r.ok(), r ? "" : r.error(), bad);
  }
  EXPECT_EQ(relay.count(), before);
}

void desk_relay_add(Fronts& f) {
  twtest::PackNode& n = f.desk;
  ASSERT_TRUE(n.call("relay_add", {{"url", kRelay}}).ok);
  const Json listed = n.call("relays_list").json();
  EXPECT_EQ(listed.back()["url"], kRelayShown);
  // The shown form stands for the row it shows: that relay is there already.
  EXPECT_EQ(n.call("relay_add", {{"url", kRelayShown}}).payload, "Такой релей уже добавлен");
  for (const char* bad : {"ws://op:***@127.0.0.2:1/", "ws://alice.smith:1234/Zq9pass@127.0.0.1:1"}) {
    auto r = n.call("relay_add", {{"url", bad}});
    expect_refused(r.ok, r.payload, bad);
  }
  EXPECT_EQ(n.call("relays_list").json().size(), listed.size());
}

void desk_ai_config_set(Fronts& f) {
  twtest::PackNode& n = f.desk;
  const std::string base = "https://usr:Zq9pass@ai.example/api/v1";
  ASSERT_TRUE(n.call("ai_config_set", {{"apiKey", "sk-real-key-1234"}, {"baseUrl", base}, {"proxy", kWhole}}).ok);
  auto back = n.call("ai_config_set", {{"apiKey", nullptr},
                                       {"baseUrl", tw::hide_url_userinfo(base)},
                                       {"proxy", kShown}});
  ASSERT_TRUE(back.ok) << back.payload;
  tw::ai::AiConfig cfg = tw::ai::ai_config_read(n.state->data_dir);
  EXPECT_EQ(cfg.baseUrl, base);
  EXPECT_EQ(cfg.proxy, kWhole);
  for (const char* arg : {"baseUrl", "proxy"}) {
    auto r = n.call("ai_config_set", {{arg, kOther}});
    expect_refused(r.ok, r.payload, arg);
  }
  auto key = n.call("ai_config_set", {{"apiKey", "***"}});
  EXPECT_FALSE(key.ok);
  EXPECT_EQ(tw::ai::ai_config_read(n.state->data_dir).apiKey, "sk-real-key-1234");
  EXPECT_EQ(tw::ai::ai_config_read(n.state->data_dir).proxy, kWhole);
}

// Card text and the window's raw settings are kept and shown as written, a URL with its password
// too (the user typed it into a public card): what is shown and given back is the text itself.
void cli_card_text(Fronts& f, const char* set, const char* get, const char* option) {
  ASSERT_TRUE(f.cli.run(set, {{option, kWhole}})) << set;
  auto shown = f.cli.run(get, {});
  ASSERT_TRUE(shown) << get;
  EXPECT_EQ((*shown)[option], kWhole) << shown->dump();
  ASSERT_TRUE(f.cli.run(set, {{option, kShown}})) << set;
  EXPECT_EQ((*f.cli.run(get, {}))[option], kShown) << "the text is what was typed";
}
void desk_settings_set(Fronts& f) {
  ASSERT_TRUE(f.desk.call("settings_set", {{"key", "page_note"}, {"value", kWhole}}).ok);
  EXPECT_EQ(f.desk.call("settings_get").json()["page_note"], kWhole);
}
void desk_profile_save(Fronts& f) {
  const Json card = {{"headline", kWhole}, {"about", ""},   {"roles", ""},  {"skills", ""},
                     {"location", ""},     {"remote", true}, {"salary", ""}, {"experienceYears", 0}};
  auto saved = f.desk.call("profile_save", {{"input", card}});
  ASSERT_TRUE(saved.ok) << saved.payload;
  EXPECT_EQ(f.desk.call("profile_get").json()["headline"], kWhole);
}

// The nsec is never shown hidden; "***" is no key.
void cli_identity_import(Fronts& f) {
  EXPECT_FALSE(f.cli.run("identity-import", {{"secret", "***"}, {"password", kCliPassword}}));
  EXPECT_TRUE(tw::keystore_open(f.cli.dir.path, kCliPassword));
}
void desk_identity_import(Fronts& f) {
  EXPECT_FALSE(f.desk.call("identity_import", {{"secret", "***"}, {"password", "x"}, {"label", "x"}}).ok);
}

// --- commands that take no URL ---------------------------------------------------------------

// Every text of that shape written between quotes in the sources of one folder of src/: the
// option names and argument keys a handler may read are among them.
std::set<std::string> quoted_names(const std::string& folder, const std::regex& shape) {
  std::set<std::string> names;
  const std::regex quoted("\"([^\"\\\\]{1,40})\"");
  for (const auto& e : std::filesystem::directory_iterator(tw::test::source_dir() + "/src/" + folder)) {
    std::ifstream in(e.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::sregex_iterator it(text.begin(), text.end(), quoted), end; it != end; ++it) {
      const std::string name = (*it)[1];
      if (std::regex_match(name, shape)) names.insert(name);
    }
  }
  return names;
}

// The options twctl's help text gives one command.
std::set<std::string> usage_options(const std::string& command) {
  std::set<std::string> names;
  std::istringstream lines(tw::cli::usage_text());
  const std::regex head("^  ([a-z0-9-]+)(\\s|$).*"), option("--([a-z0-9-]+)");
  bool inside = false;
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, head)) inside = m[1] == command;
    else if (line.empty() || line[0] != ' ') inside = false;
    if (!inside) continue;
    for (std::sregex_iterator it(line.begin(), line.end(), option), end; it != end; ++it) names.insert((*it)[1]);
  }
  return names;
}

// What a database and a data directory keep of a hidden form: each table row and file holding one.
std::vector<std::string> hidden_forms_kept(tw::Db& db, const std::filesystem::path& dir) {
  std::vector<std::string> found;
  std::vector<std::string> tables;
  auto names = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
  while (names && names->step().value_or(false)) tables.push_back(names->text(0));
  for (const auto& t : tables) {
    auto rows = db.prepare("SELECT * FROM \"" + t + "\"");
    while (rows && rows->step().value_or(false))
      for (int c = 0; c < rows->column_count(); ++c)
        if (!rows->is_null(c) && rows->text(c).find("***@") != std::string::npos) found.push_back(t + ": " + rows->text(c));
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string file = e.path().string();
    if (file.find("***@") != std::string::npos) found.push_back("file " + file);
    if (!e.is_regular_file() || e.path().filename().string().starts_with("tarnwick.db")) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find("***@") != std::string::npos) found.push_back("in file " + file);
  }
  return found;
}

// URLs with a hidden password that lead to a port that counts who comes.
struct UrlTrap {
  twtest::ConnectionCounter port;
  std::vector<std::string> urls() const {
    const std::string at = "usr:***@127.0.0.1:" + std::to_string(port.port()) + "/";
    return {"ws://" + at, "http://" + at};
  }
};

// twctl: every option of the help text and of any handler's source, all at once and then each
// option of the command's help alone (the keystore password the right one).
void cli_takes_no_url(const std::string& name) {
  static const std::set<std::string> everywhere = quoted_names("bin/twctl", std::regex("[a-z][a-z0-9-]{1,30}"));
  const std::set<std::string> own = usage_options(name);
  UrlTrap trap;
  FileNode n;
  tw::test::RefusedPort refusing;
  ASSERT_TRUE(tw::relays_replace(n.db, {"ws://127.0.0.1:" + std::to_string(refusing.port) + "/"}, "public"));
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(n.dir.path);
  for (const auto& url : trap.urls()) {
    tw::cli::OptionMap all;
    for (const auto* names : {&everywhere, &own})
      for (const auto& o : *names) all[o] = url;
    all["password"] = kCliPassword;
    (void)n.run(name, all);
    for (const auto& o : own)
      if (o != "password") (void)n.run(name, {{"password", kCliPassword}, {o, url}});
  }
  std::filesystem::current_path(cwd);
  EXPECT_EQ(hidden_forms_kept(n.db, n.dir.path), std::vector<std::string>{}) << "stored as given";
  EXPECT_EQ(trap.port.count(), 0) << "sent to the URL given";
}

// The window: every argument key of any command's source. An argument refused for its type is
// given the URL in a list, in a record of every key, as a number or a flag, then left out.
void desk_takes_no_url(const std::string& name) {
  static const std::set<std::string> keys = quoted_names("commands", std::regex("[a-z][A-Za-z0-9]{1,30}"));
  UrlTrap trap;
  twtest::DesktopNode n;
  n.make_keystore(twtest::PackNode::kPassword);
  tw::test::RefusedPort refusing;
  {
    auto db = n.state->db.lock();
    ASSERT_TRUE(tw::relays_replace(**db, {"ws://127.0.0.1:" + std::to_string(refusing.port) + "/"}, "public"));
  }
  ASSERT_TRUE(n.call("unlock_session", {{"password", twtest::PackNode::kPassword}}).ok);
  ASSERT_TRUE(n.call("watch_stop").ok);
  tw::app::wait_for_watchers(*n.state);
  const std::regex refused_arg("^invalid args `([A-Za-z0-9_]+)` for command");
  for (const auto& url : trap.urls()) {
    Json every = Json::object();
    for (const auto& k : keys) every[k] = url;
    every["password"] = twtest::PackNode::kPassword;
    const std::vector<Json> instead = {Json::array({url}), every, 1, true};
    Json args = every;
    std::map<std::string, std::size_t> tried;
    for (int round = 0; round < 400; ++round) {
      auto r = n.call(name, args);
      std::smatch m;
      if (r.ok || !std::regex_search(r.payload, m, refused_arg)) break;
      const std::string key = m[1];
      std::size_t& t = tried[key];
      if (t < instead.size()) args[key] = instead[t];
      else if (t == instead.size()) args.erase(key);
      else break;
      ++t;
    }
    n.call("watch_stop");
    tw::app::wait_for_watchers(*n.state);
  }
  auto db = n.state->db.lock();
  EXPECT_EQ(hidden_forms_kept(**db, n.state->data_dir), std::vector<std::string>{}) << "stored as given";
  EXPECT_EQ(trap.port.count(), 0) << "sent to the URL given";
}

// What a command takes: the URL and secret arguments and the calls that hold the rule, or
// nothing of the kind (no URL, and no secret but a keystore password, which no front shows).
struct Row {
  const char* takes = nullptr;
  std::function<void(Fronts&)> check;
};

const char* const kCliPlain[] = {
    "ai-improve", "ai-search", "ai-test", "blob-ensure", "blob-status", "card-picture",
    "cards-bundle-info", "cards-delete", "cards-detail", "cards-export", "cards-fill", "cards-hidden",
    "cards-hide", "cards-import", "cards-merge", "cards-pause", "cards-paused", "cards-resume",
    "cards-search", "cards-sync", "cards-unhide", "chat-conversations", "chat-fetch", "chat-list",
    "chat-read", "chat-send", "chat-ttl", "chunks-gc", "company-get", "event-publish",
    "file-add", "file-export", "file-list", "file-remove", "files-fetch", "files-upload", "grant-open",
    "grants-fetch", "grants-list", "identity-create", "identity-nsec", "identity-status",
    "pack-export", "pack-load", "pack-rotate", "pack-set", "pack-status", "photo-get", "photo-remove",
    "photo-set", "photo-thumb", "pictures-gc", "profile-fetch", "profile-get", "profile-publish",
    "profiles-stats", "quals-issue", "quals-list", "quals-status-set",
    "quals-trust-add", "quals-trust-list", "quals-trust-remove", "rate-get", "rate-set", "rating-list",
    "rating-pending", "rating-reveal", "rating-set", "rating-summary", "readiness",
    "relay-timeout-get", "relay-timeout-set", "relays-list", "request-access", "request-approve",
    "request-deny", "requests-fetch", "requests-list", "requests-outgoing", "role-get", "role-set",
    "vc-list", "vc-present", "vc-verify", "wizard-set", "workers-auto", "workers-get",
    "workers-preset", "workers-set",
};

const char* const kDeskPlain[] = {
    "ai_analyze_job", "ai_chat", "ai_config_get", "ai_improve_profile", "ai_search_cards",
    "blob_ensure", "blob_status", "card_fill_from_published", "card_picture", "cards_bundle_info",
    "cards_delete", "cards_export", "cards_import", "cards_merge", "cards_pause", "cards_paused",
    "cards_resume", "chat_conversations", "chat_fetch", "chat_list", "chat_read", "chat_send",
    "chat_ttl_get", "chat_ttl_set", "chunks_gc", "chunks_gc_last", "company_get", "company_save",
    "demo_clear", "demo_seed", "files_fetch", "files_rate_get", "files_rate_set", "files_upload",
    "grant_open", "grants_fetch", "grants_list", "identity_create", "identity_export_nsec",
    "identity_status", "identity_unlock", "inbox_list", "inbox_mark_read", "ipfs_gc", "lock_session",
    "lock_status", "moderation_list", "node_info", "node_overview", "node_readiness",
    "notify_settings_get", "notify_settings_set", "orders_list", "pack_file_add", "pack_file_export",
    "pack_file_remove", "pack_files_report", "pack_list", "pack_load", "pack_rotate", "pack_save",
    "pack_status", "photo_data", "photo_public", "photo_remove", "photo_set", "photo_thumb",
    "pictures_gc", "pictures_gc_last", "pow_bits_set", "profile_detail", "profile_fetch",
    "profile_get", "profile_publish", "profiles_search", "profiles_stats",
    "profiles_sync", "rating_list", "rating_pending", "rating_reveal", "rating_set", "rating_summary",
    "relay_remove", "relay_set_lane", "relay_timeout_get", "relay_timeout_set", "relay_toggle",
    "relays_check", "relays_list", "request_approve", "request_deny", "request_send", "requests_fetch",
    "requests_list", "requests_outgoing", "search_hidden", "search_hidden_clear", "search_hide",
    "search_unhide", "session_autolock_get", "session_autolock_set", "settings_get", "trust_events", "trust_snapshot", "ui_prefs_get", "ui_prefs_set", "unlock_session", "watch_start",
    "watch_status", "watch_stop", "workers_auto",
};

std::map<std::string, Row> cli_rows() {
  std::map<std::string, Row> rows;
  for (const char* name : kCliPlain) rows[name] = Row{"no URL", [n = std::string(name)](Fronts&) { cli_takes_no_url(n); }};
  rows["blob-set"] = {"--endpoint --base --api --gateway --proxy --secret-key --token", cli_blob_set};
  rows["s3-presign-refresh"] = {"--secret-key (or its file or variable)", cli_s3_presign_refresh};
  rows["ipfs-gc"] = {"--token (or its file or variable)", cli_ipfs_gc};
  rows["relays-replace"] = {"--url", cli_relays_replace};
  rows["chat-watch"] = {"--relays", cli_chat_watch};
  rows["identity-import"] = {"--secret / --nsec", cli_identity_import};
  rows["profile-set"] = {"card text, shown as written",
                        [](Fronts& f) { cli_card_text(f, "profile-set", "profile-get", "headline"); }};
  rows["company-set"] = {"card text, shown as written",
                        [](Fronts& f) { cli_card_text(f, "company-set", "company-get", "website"); }};
  return rows;
}

std::map<std::string, Row> desk_rows() {
  std::map<std::string, Row> rows;
  for (const char* name : kDeskPlain) rows[name] = Row{"no URL", [n = std::string(name)](Fronts&) { desk_takes_no_url(n); }};
  rows["blob_set"] = {"endpoint base api gateway proxy secretKey token", desk_blob_set};
  rows["relay_add"] = {"url", desk_relay_add};
  rows["ai_config_set"] = {"apiKey baseUrl proxy", desk_ai_config_set};
  rows["identity_import"] = {"secret", desk_identity_import};
  rows["settings_set"] = {"a meta row, shown as written", desk_settings_set};
  rows["profile_save"] = {"card text, shown as written", desk_profile_save};
  return rows;
}

template <class Table>
void expect_rows_match(const Table& table, const std::map<std::string, Row>& rows, const char* front) {
  std::set<std::string> names;
  for (const auto& [name, spec] : table) {
    names.insert(name);
    EXPECT_TRUE(rows.count(name)) << front << " " << name
                                  << ": a new command says here which URL or secret arguments it takes";
  }
  for (const auto& [name, row] : rows) EXPECT_TRUE(names.count(name)) << front << " has no command " << name;
}

}  // namespace

TEST(HiddenSecrets, EveryTwctlCommandKeepsOrRefusesAHiddenForm) {
  const auto cli = cli_rows();
  expect_rows_match(tw::cli::command_table(), cli, "twctl");
  Fronts f;
  for (const auto& [name, row] : cli)
    if (row.check) {
      SCOPED_TRACE(name + " takes " + row.takes);
      row.check(f);
    }
}

TEST(HiddenSecrets, EveryWindowCommandKeepsOrRefusesAHiddenForm) {
  const auto desk = desk_rows();
  expect_rows_match(tw::app::build_command_table(), desk, "desktop");
  Fronts f;
  for (const auto& [name, row] : desk)
    if (row.check) {
      SCOPED_TRACE(name + " takes " + row.takes);
      row.check(f);
    }
}
