#include <gtest/gtest.h>

#include "db/meta.hpp"
#include "node_fixture.hpp"

using tw::Json;
using twtest::DesktopNode;

TEST(SettingsCommands, NotifySwitchesReadAndWrite) {
  DesktopNode n;
  EXPECT_EQ(n.call("notify_settings_get").payload,
            R"({"desktop":true,"chat":true,"requests":true,"quals":true,"sound":false})");
  put_meta(n, "notify_chat", "FALSE");
  put_meta(n, "notify_requests", "0");
  put_meta(n, "notify_quals", "no");
  put_meta(n, "notify_desktop", "");
  put_meta(n, "notify_sound", " false");
  EXPECT_EQ(n.call("notify_settings_get").payload,
            R"({"desktop":true,"chat":false,"requests":false,"quals":true,"sound":true})");
  Json off = {{"desktop", false}, {"chat", false}, {"requests", false}, {"quals", false}, {"sound", false}};
  auto r = n.call("notify_settings_set", {{"settings", off}});
  ASSERT_TRUE(r.ok) << r.payload;
  EXPECT_EQ(r.json(), off);
  for (const char* k : {"notify_desktop", "notify_chat", "notify_requests", "notify_quals", "notify_sound"})
    EXPECT_EQ(get_meta(n, k), "0") << k;
}

TEST(SettingsCommands, UiPrefsRoleAndWizard) {
  DesktopNode n;
  auto p0 = n.call("ui_prefs_get");
  ASSERT_TRUE(p0.ok);
  EXPECT_EQ(p0.payload.find("{\"role\":null,\"roleLabel\":\"не выбрана\""), 0u) << p0.payload;

  auto r = n.call("ui_prefs_set", {{"role", "  Соискатель "}, {"wizardStep", nullptr}, {"wizardRole", nullptr},
                                   {"wizardDone", nullptr}});
  ASSERT_TRUE(r.ok) << r.payload;
  EXPECT_EQ(r.json()["role"], "worker");
  EXPECT_EQ(r.json()["roleLabel"], "работник");
  EXPECT_EQ(get_meta(n, "ui_wizard_role"), "worker");
  EXPECT_TRUE(get_meta(n, "ui_role_set_at"));
  n.call("ui_prefs_set", {{"role", "employer"}});
  EXPECT_EQ(get_meta(n, "ui_wizard_role"), "worker");  // only set while empty

  EXPECT_EQ(n.call("ui_prefs_set", {{"wizardStep", 9}}).json()["wizardStep"], 6);
  EXPECT_EQ(n.call("ui_prefs_set", {{"wizardStep", -2}}).json()["wizardStep"], 0);
  EXPECT_EQ(n.call("ui_prefs_set", {{"wizardDone", true}}).json()["wizardDone"], true);
  const auto done_at = get_meta(n, "ui_wizard_done_at");
  ASSERT_TRUE(done_at);
  EXPECT_EQ(n.call("ui_prefs_set", {{"wizardDone", false}, {"wizardStep", 0}}).json()["wizardDone"], false);
  EXPECT_EQ(get_meta(n, "ui_wizard_done"), "0");
  EXPECT_EQ(get_meta(n, "ui_wizard_done_at"), done_at);

  auto bad = n.call("ui_prefs_set", {{"role", "космонавт"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(get_meta(n, "ui_role"), "employer");
}

TEST(SettingsCommands, RawSettingsAndPowBits) {
  DesktopNode n;
  ASSERT_TRUE(n.call("settings_set", {{"key", "schema_version"}, {"value", "16"}}).ok);
  ASSERT_TRUE(n.call("settings_set", {{"key", "zz key"}, {"value", " raw "}}).ok);
  Json all = n.call("settings_get").json();
  EXPECT_FALSE(all.contains("schema_version"));
  EXPECT_EQ(all["zz key"], " raw ");
  EXPECT_EQ(all["theme"], "dark");

  EXPECT_EQ(n.call("pow_bits_set", {{"bits", 28}}).payload, "null");
  EXPECT_EQ(get_meta(n, "pow_bits"), "28");
  n.call("pow_bits_set", {{"bits", 0}});
  EXPECT_EQ(get_meta(n, "pow_bits"), "0");
  n.call("pow_bits_set", {{"bits", nullptr}});
  EXPECT_FALSE(get_meta(n, "pow_bits"));
}

TEST(ReadinessCommand, FreshWorkerNodeAndRoleWords) {
  DesktopNode n;
  auto r = n.call("node_readiness", {{"role", nullptr}});
  ASSERT_TRUE(r.ok) << r.payload;
  Json v = r.json();
  EXPECT_EQ(r.payload.find("{\"role\":\"worker\",\"roleLabel\":\"работник\",\"items\":["), 0u);
  EXPECT_EQ(v["next"], "identity");
  EXPECT_EQ(v["percent"], 33);
  EXPECT_EQ(v["items"].size(), 6u);

  auto cand = n.call("node_readiness", {{"role", "кандидат"}}).json();
  EXPECT_EQ(cand["role"], "worker");
  EXPECT_EQ(n.call("node_readiness", {{"role", ""}}).payload, "роль не указана: worker|employer|both");

  n.call("session_autolock_set", {{"seconds", 0}});
  Json off = n.call("node_readiness", {{"role", "worker"}}).json();
  for (const auto& item : off["items"]) {
    if (item["id"] == "security") {
      EXPECT_EQ(item["done"], false);
    }
  }
}
