#include <gtest/gtest.h>

#include <fstream>

#include <filesystem>
#include <map>

#include "actions/settings.hpp"
#include "commands/safe_mode.hpp"
#include "commands/session.hpp"
#include "db/meta.hpp"
#include "node_fixture.hpp"

using namespace std::chrono_literals;
using tw::Json;
using twtest::DesktopNode;

namespace {

std::string guard(DesktopNode& n, std::optional<std::string_view> pw) {
  auto r = tw::app::session_password(*n.state, pw);
  return r ? "ok:" + r->str() : "err:" + r.error();
}

}  // namespace

TEST(SessionGuard, IdleLimitIsWholeSecondsAndEndsTheSession) {
  DesktopNode n;
  n.state->autolock_secs = 60;
  tw::app::session_set(*n.state, "пароль-сессии");
  n.advance(59900ms);
  EXPECT_EQ(guard(n, std::nullopt), "ok:пароль-сессии");  // 59.9 s idle: accepted, clock reset
  n.advance(59900ms);
  EXPECT_EQ(guard(n, ""), "ok:пароль-сессии");  // an empty password takes the session road
  n.advance(60000ms);
  EXPECT_EQ(guard(n, std::nullopt), std::string("err:") + tw::app::kSessionIdle);
  EXPECT_EQ(guard(n, "   "), std::string("err:") + tw::app::kSessionLocked);
  EXPECT_FALSE(n.call("lock_status").json()["unlocked"].get<bool>());
}

TEST(SessionGuard, AutolockOffNeverExpiresAndLockStatusAppliesNoIdleTest) {
  DesktopNode n;
  n.state->autolock_secs = 0;
  tw::app::session_set(*n.state, "пароль-сессии");
  n.advance(72h);
  EXPECT_EQ(guard(n, std::nullopt), "ok:пароль-сессии");

  n.state->autolock_secs = 1800;
  n.advance(1h);
  EXPECT_TRUE(n.call("lock_status").json()["unlocked"].get<bool>());  // overdue, not yet noticed
  EXPECT_EQ(guard(n, std::nullopt), std::string("err:") + tw::app::kSessionIdle);
}

TEST(SessionGuard, ExplicitPasswordIsTrimmedVerifiedAndStored) {
  DesktopNode n;
  n.make_keystore("верный-пароль");
  EXPECT_EQ(guard(n, "  верный-пароль\u3000"), "ok:верный-пароль");
  EXPECT_TRUE(n.call("lock_status").json()["unlocked"].get<bool>());

  // A wrong explicit password fails with the keystore's message and leaves the session open.
  const std::string wrong = guard(n, "не-тот-пароль");
  EXPECT_EQ(wrong.rfind("err:", 0), 0u);
  EXPECT_EQ(guard(n, std::nullopt), "ok:верный-пароль");

  // Equal to the session password: accepted by comparison, the keystore is not read again.
  std::filesystem::remove(tw::keystore_path(n.state->data_dir));
  n.state->autolock_secs = 60;
  n.advance(2h);
  EXPECT_EQ(guard(n, "верный-пароль"), "ok:верный-пароль");  // also in the overdue state
  EXPECT_EQ(guard(n, std::nullopt), "ok:верный-пароль");
}

TEST(SessionCommands, UnlockKeepsPasswordAsGivenAndLockForgetsIt) {
  DesktopNode n;
  n.make_keystore(" пробел-впереди");
  {
    auto db = n.state->db.lock();  // the watcher that unlocking starts stays off the network
    ASSERT_TRUE((*db)->exec("UPDATE relays SET can_read = 0"));
  }
  auto trimmed = n.call("unlock_session", {{"password", "пробел-впереди"}});
  EXPECT_FALSE(trimmed.ok);

  auto u = n.call("unlock_session", {{"password", " пробел-впереди"}});
  ASSERT_TRUE(u.ok) << u.payload;
  EXPECT_EQ(u.json()["unlocked"], true);
  EXPECT_EQ(u.json()["pubkey"].get<std::string>().size(), 64u);
  auto st = n.call("lock_status").json();
  EXPECT_EQ(st, (Json{{"keystore", true}, {"npub", st["npub"]}, {"pubkey", u.json()["pubkey"]}, {"unlocked", true}}));
  EXPECT_EQ(st["npub"].get<std::string>().rfind("npub1", 0), 0u);
  // The guard, given the same text explicitly, trims it and so fails to open the keystore.
  EXPECT_EQ(guard(n, " пробел-впереди").rfind("err:", 0), 0u);
  EXPECT_EQ(guard(n, std::nullopt), "ok: пробел-впереди");

  EXPECT_EQ(n.call("lock_session").payload, "null");
  EXPECT_EQ(guard(n, std::nullopt), std::string("err:") + tw::app::kSessionLocked);
  EXPECT_EQ(n.call("lock_session").payload, "null");  // already locked: still null
}

TEST(SessionCommands, AutolockSetClampsStoresAndAppliesAtOnce) {
  DesktopNode n;
  const std::map<int64_t, int64_t> cases = {{-5, 0}, {0, 0}, {1, 60}, {30, 60}, {600, 600}, {100000, 86400}};
  for (auto [given, stored] : cases) {
    auto r = n.call("session_autolock_set", {{"seconds", given}});
    ASSERT_TRUE(r.ok) << r.payload;
    EXPECT_EQ(r.payload, "{\"seconds\":" + std::to_string(stored) + "}") << given;
    auto db = n.state->db.lock();
    EXPECT_EQ(tw::meta_get(**db, "session_autolock_secs"), std::to_string(stored));
  }
  EXPECT_EQ(n.call("session_autolock_set", {{"seconds", 0}}).payload, "{\"seconds\":0}");
  EXPECT_EQ(n.call("session_autolock_get").payload, R"({"default":1800,"max":86400,"min":60,"seconds":0})");

  // Shortening the time expires a session idle longer than the new value.
  tw::app::session_set(*n.state, "пароль-сессии");
  n.advance(120s);
  n.call("session_autolock_set", {{"seconds", 60}});
  EXPECT_EQ(guard(n, std::nullopt), std::string("err:") + tw::app::kSessionIdle);
}

TEST(AppSetup, AutolockSettingIsReadAtStart) {
  const std::map<std::optional<std::string>, int64_t> cases = {
      {std::nullopt, 1800}, {" 900 ", 900}, {"abc", 1800}, {"+", 1800}, {"-1", 0},
      {"30", 30},          {"+45", 45},    {"", 1800},    {"99999999999999999999", 1800}};
  for (const auto& [stored, want] : cases) {
    twtest::TempDir d;
    {
      auto s = tw::app::open_app_state(d.path);
      ASSERT_TRUE(s) << s.error();
      EXPECT_EQ((*s)->autolock_secs.load(), 1800);
      auto db = (*s)->db.lock();
      if (stored) {
        ASSERT_TRUE(tw::meta_set(**db, "session_autolock_secs", *stored));
      }
    }
    auto again = tw::app::open_app_state(d.path);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->autolock_secs.load(), want) << stored.value_or("<none>");
    EXPECT_FALSE((*again)->session.lock()->operator*().has_value());
  }
}

TEST(AppSetup, FreshDirectoryIsCreatedMigratedAndSeeded) {
  twtest::TempDir d;
  auto s = tw::app::open_app_state(d.path / "a" / "b");
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(std::filesystem::exists(d.path / "a" / "b" / "tarnwick.db"));
  auto db = (*s)->db.lock();
  EXPECT_EQ(tw::meta_get(**db, "schema_version"), "16");
  EXPECT_EQ(tw::meta_get(**db, "theme"), "dark");
  EXPECT_EQ(tw::meta_get(**db, "node_name"), "мой узел");
}

TEST(AppSetup, UnwritableDataDirectoryFails) {
  twtest::TempDir d;
  std::filesystem::permissions(d.path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  std::filesystem::path parent = d.path;
  if (::access(d.path.c_str(), W_OK) == 0) {
    // Rights that ignore modes (root): a place under a regular file, which no rights can create.
    std::filesystem::permissions(d.path, std::filesystem::perms::owner_all);
    parent = d.path / "file";
    std::ofstream(parent) << "x";
  }
  auto s = tw::app::open_app_state(parent / "data");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("data"), std::string::npos) << s.error();
}

TEST(AppSetup, DataDirectoryFollowsXdgRule) {
  auto env = [](std::map<std::string, std::string> m) {
    return [m](const char* k) -> std::optional<std::string> {
      auto it = m.find(k);
      if (it == m.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_EQ(*tw::app::app_data_dir(env({{"XDG_DATA_HOME", "/x/d"}, {"HOME", "/h"}})), "/x/d/ruz.izazover.evov");
  EXPECT_EQ(*tw::app::app_data_dir(env({{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}})),
            "/h/.local/share/ruz.izazover.evov");
  EXPECT_FALSE(tw::app::app_data_dir(env({})));
}

TEST(SafeMode, EnvironmentTable) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    std::optional<std::string> safe;
    Env before;
    Env after;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}, {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}},
      {"OFF", {}, {}},
      {"0", {}, {}},
      {"Full", {}, {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}},
      {"ALL", {}, {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}},
      {"1",
       {{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}},
       {{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}},
      {"", {}, {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}},
      {" off", {}, {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}},
      {"fully", {}, {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}},
      {"off", {{"WEBKIT_DISABLE_COMPOSITING_MODE", ""}}, {{"WEBKIT_DISABLE_COMPOSITING_MODE", ""}}},
      {"2", {{"WEBKIT_DISABLE_DMABUF_RENDERER", ""}}, {{"WEBKIT_DISABLE_DMABUF_RENDERER", ""}}},
  };
  for (const auto& c : cases) {
    Env env = c.before;
    if (c.safe) env["TARNWICK_WEBKIT_SAFE"] = *c.safe;
    tw::app::apply_webkit_safe_mode(tw::app::SafeModeEnv{
        [&](const char* k) -> std::optional<std::string> {
          auto it = env.find(k);
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        [&](const char* k, const char* v) { env[k] = v; }});
    env.erase("TARNWICK_WEBKIT_SAFE");
    EXPECT_EQ(env, c.after) << c.safe.value_or("<unset>");
  }
}
