// tarnwick-node: the desktop program.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "commands/app_state.hpp"
#include "commands/config.hpp"
#include "commands/dispatch.hpp"
#include "commands/safe_mode.hpp"
#include "main/shell.hpp"
#include "util/text.hpp"

namespace {

[[noreturn]] void start_failed(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", tw::app::kStartFailure, tw::terminal_text(why).c_str());
  std::fflush(stderr);
  std::_Exit(tw::app::kStartFailureStatus);
}

int run_app() {
  tw::app::apply_webkit_safe_mode();
  if (!gtk_init_check(nullptr, nullptr)) start_failed("не удалось открыть дисплей");
  g_set_prgname(tw::app::kProductName);
  g_set_application_name(tw::app::kWindowTitle);

  auto dir = tw::app::app_data_dir(tw::app::process_env);
  if (!dir) start_failed(dir.error());
  auto state = tw::app::open_app_state(*dir);
  if (!state) start_failed(state.error());
  for (const std::string& w : (*state)->open_warnings) std::fprintf(stderr, "предупреждение: %s\n", w.c_str());
  // The state and the command runtime live until the process ends.
  tw::app::AppState* app_state = state->release();
  auto* dispatcher = new tw::app::Dispatcher(*app_state, tw::app::build_command_table());

  auto shell = tw::shell::build_shell(*app_state, *dispatcher);
  if (!shell) start_failed(shell.error());
  if (auto tray = tw::shell::build_tray(**shell); !tray)
    std::fprintf(stderr, "трей недоступен: %s\n", tw::terminal_text(tray.error()).c_str());

  gtk_main();
  // "Выход": nothing is saved or stopped first; running commands end with the process.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace

int main() { return run_app(); }
