/*
 * Runs commands by name on a desktop node and checks the text that comes back, for success and for
 * failure. A call needs an exact name, then arguments that bind to the command's parameters, and
 * then a handler that returns; the tests take these stages in turn. Each test builds its own node,
 * which matters most for the last one: it adds a throwing command to the table before the node is
 * made, and that node's database lock stays poisoned from the throw on.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "node_fixture.hpp"

using tw::Json;
using twtest::DesktopNode;

TEST(Dispatch, NamesMatchExactly) {
  DesktopNode n;
  auto info = n.call("node_info");
  ASSERT_TRUE(info.ok) << info.payload;
  EXPECT_EQ(info.json()["name"], "tarnwick Node");
  EXPECT_EQ(info.json()["schema"], 16);
  EXPECT_EQ(info.payload.substr(0, 9), "{\"name\":\"");  // declared member order
  // Different case, a prefix, a trailing space, an empty name and an extra letter are each
  // refused, and the text repeats the name as given: the empty one yields two spaces in a row.
  for (const char* bad : {"Node_Info", "node", "node_info ", "", "node_infos"}) {
    auto r = n.call(bad);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.payload, std::string("Command ") + bad + " not found");
  }
}

TEST(Dispatch, ArgumentFailuresNameTheFirstBadKey) {
  DesktopNode n;
  struct Case {
    const char* cmd;
    Json args;
    bool bytes;
    const char* want;  // failure text; nullptr = success
  };
  // With both arguments missing, settings_set names key, the first one, and supplying value does
  // not change the text. 4294967296 is one more than a u32 can hold, while -1 fits the signed
  // seconds and is accepted.
  const std::vector<Case> cases = {
      {"settings_set", Json::object(), false,
       "invalid args `key` for command `settings_set`: command settings_set missing required key key"},
      {"settings_set", {{"value", "v"}}, false,
       "invalid args `key` for command `settings_set`: command settings_set missing required key key"},
      {"settings_set", {{"key", 5}, {"value", "v"}}, false,
       "invalid args `key` for command `settings_set`: invalid type: integer `5`, expected a string"},
      {"session_autolock_set", {{"seconds", "60"}}, false,
       "invalid args `seconds` for command `session_autolock_set`: invalid type: string \"60\", expected i64"},
      {"session_autolock_set", {{"seconds", 1.5}}, false,
       "invalid args `seconds` for command `session_autolock_set`: invalid type: floating point `1.5`, expected i64"},
      {"session_autolock_set", {{"seconds", -1}}, false, nullptr},  // signed: accepted
      {"pow_bits_set", {{"bits", -1}}, false,
       "invalid args `bits` for command `pow_bits_set`: invalid value: integer `-1`, expected u32"},
      {"pow_bits_set", {{"bits", 4294967296ULL}}, false,
       "invalid args `bits` for command `pow_bits_set`: invalid value: integer `4294967296`, expected u32"},
      {"notify_settings_set", {{"settings", {{"desktop", true}}}}, false,
       "invalid args `settings` for command `notify_settings_set`: missing field `chat`"},
      {"notify_settings_set", {{"settings", Json::array()}}, false,
       "invalid args `settings` for command `notify_settings_set`: invalid type: sequence, expected struct"},
      {"unlock_session", Json::object(), true,
       "invalid args `password` for command `unlock_session`: command unlock_session expected a value for key "
       "password but the IPC call used a bytes payload"},
      {"relays_lis", Json::object(), false, "Command relays_lis not found"},
      {"relays_list", {{"unrelated", true}}, false, nullptr},  // extra keys are ignored
      {"settings_get", {{"unrelated", true}}, false, nullptr},  // extra keys are ignored
      {"settings_get", Json::object(), true, nullptr},           // no parameter, nothing to bind
      {"ui_prefs_set", Json("not an object"), false, nullptr},   // no key: every optional absent
      {"identity_unlock", {{"password", nullptr}}, false,        // async: failure comes from the task
       "invalid args `password` for command `identity_unlock`: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = n.call(c.cmd, c.args, c.bytes);
    if (c.want) {
      EXPECT_FALSE(r.ok) << c.cmd;
      EXPECT_EQ(r.payload, c.want) << c.cmd << " " << c.args.dump();
    } else {
      EXPECT_TRUE(r.ok) << c.cmd << ": " << r.payload;
    }
  }
}

TEST(Dispatch, OptionalKeyMissingOrNullIsTheSame) {
  DesktopNode n;
  auto a = n.call("node_readiness", Json::object());
  auto b = n.call("node_readiness", {{"role", nullptr}});
  ASSERT_TRUE(a.ok) << a.payload;
  // Only equality matters, so the test needs no expected text for what readiness reports.
  EXPECT_EQ(a.payload, b.payload);
}

TEST(Dispatch, ThrowingCommandPoisonsOnlyTheMutexItHeld) {
  auto table = tw::app::build_command_table();
  table["explode"] = {tw::app::Mode::Async, [](tw::app::CommandContext& c) -> tw::app::Answer {
                        // This guard is still held when the exception leaves the handler; its
                        // release during unwinding is what leaves the mutex poisoned.
                        auto db = c.state.db.lock();
                        throw std::runtime_error("сбой");
                      }};
  DesktopNode n(std::move(table));
  auto boom = n.call("explode");
  EXPECT_FALSE(boom.ok);
  EXPECT_EQ(boom.payload, "команда explode прервана: сбой");
  for (const char* cmd : {"settings_get", "lock_status", "node_info", "identity_status", "relays_list", "profile_get",
                          "cards_paused", "relays_check", "profile_fetch"})
    EXPECT_EQ(n.call(cmd).payload, "poisoned lock: another task failed inside") << cmd;
  // Called apart from the list because it needs an argument; without one, the binding failure
  // would come back instead.
  EXPECT_EQ(n.call("session_autolock_set", {{"seconds", 60}}).payload, "poisoned lock: another task failed inside");
  auto get = n.call("session_autolock_get");
  EXPECT_TRUE(get.ok);
  // The refused call changed nothing: 1800 is still in force, not 60.
  EXPECT_EQ(get.json()["seconds"], 1800);
  EXPECT_TRUE(n.call("lock_session").ok);
  // The bundle header takes no lock.
  auto info = n.call("cards_bundle_info", {{"path", (n.dir.path / "none.json").string()}});
  // The file does not exist, so a read failure shows that the command reached the disk despite the
  // poisoned lock.
  EXPECT_EQ(info.payload.rfind("чтение ", 0), 0u) << info.payload;
}
