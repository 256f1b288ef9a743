// The desktop command layer over JSON lines, for the Chromium tests of the web UI against a
// real node (watcher included):  tw_bridge_serve <data dir>
//   stdin:  {"id": N, "cmd": "name", "args": {...}}   (what the page's bridge shim posts)
//   stdout: {"reply": N, "ok": true|false, "payload": "<compact JSON, or the failure text>"}
//           {"event": "name", "payload": "<compact JSON>"}
// Ends when its input ends, after the queued calls and the watcher.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "commands/app_state.hpp"
#include "commands/bridge_message.hpp"
#include "commands/dispatch.hpp"

namespace {

std::mutex out_mutex;

void put_line(const tw::Json& j) {
  const std::string s = j.dump() + "\n";
  std::lock_guard lk(out_mutex);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tw_bridge_serve <data dir>\n");
    return 2;
  }
  auto state = tw::app::open_app_state(argv[1]);
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().c_str());
    return 1;
  }
  (*state)->emit = [](std::string_view name, const std::string& payload) {
    put_line(tw::Json{{"event", std::string(name)}, {"payload", payload}});
  };
  {
    tw::app::Dispatcher dispatcher(**state, tw::app::build_command_table());
    std::string text;
    while (std::getline(std::cin, text)) {
      auto m = tw::app::parse_bridge_message(text);
      if (!m) continue;
      const uint64_t id = m->id;
      const std::string name = m->call.command;
      auto reply = [id](bool ok, std::string payload) {
        put_line(tw::Json{{"reply", id}, {"ok", ok}, {"payload", std::move(payload)}});
      };
      if (!dispatcher.invoke(std::move(m->call), reply)) reply(false, tw::app::Dispatcher::not_found_text(name));
    }
  }
  state->reset();  // stops the watcher and waits for it
  return 0;
}
