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
#include "main/instance.hpp"
#include "main/shell.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace {

[[noreturn]] void start_failed(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", tw::app::kStartFailure, tw::terminal_text(why).c_str());
  std::fflush(stderr);
  std::_Exit(tw::app::kStartFailureStatus);
}

// Takes the data directory for this node, or shows the window of the node that has it and ends.
// Runs before GTK starts, while a launcher's startup id is still in the environment.
tw::shell::InstanceHold* hold_or_show(const std::filesystem::path& dir) {
  std::vector<std::string> warnings;  // open_app_state makes them again
  if (auto made = tw::create_private_dir(dir, warnings); !made) start_failed(made.error());
  std::string warning;
  auto hold = tw::shell::hold_data_dir(dir, warning);
  if (!hold) start_failed(hold.error());
  if (*hold) {
    if (!warning.empty()) std::fprintf(stderr, "предупреждение: %s\n", tw::terminal_text(warning).c_str());
    return **hold;
  }
  if (auto shown = tw::shell::show_running_node(dir); !shown)
    start_failed(fmt::format("с каталогом данных {} уже работает другой узел, но его окно не отозвалось: {}",
                             dir.string(), shown.error()));
  std::fprintf(stderr, "tarnwick Node уже работает с каталогом данных %s: его окно показано\n",
               tw::terminal_text(dir.string()).c_str());
  std::fflush(stderr);
  std::_Exit(0);
}

int run_app() {
  tw::app::apply_webkit_safe_mode();
  auto dir = tw::app::app_data_dir(tw::app::process_env);
  if (!dir) start_failed(dir.error());
  tw::shell::InstanceHold* hold = hold_or_show(*dir);

  if (!gtk_init_check(nullptr, nullptr)) start_failed("не удалось открыть дисплей");
  g_set_prgname(tw::app::kProductName);
  g_set_application_name(tw::app::kWindowTitle);

  auto state = tw::app::open_app_state(*dir);
  if (!state) start_failed(state.error());
  for (const std::string& w : (*state)->open_warnings) std::fprintf(stderr, "предупреждение: %s\n", w.c_str());
  // The state and the command runtime live until the process ends.
  tw::app::AppState* app_state = state->release();
  auto* dispatcher = new tw::app::Dispatcher(*app_state, tw::app::build_command_table());

  auto shell = tw::shell::build_shell(*app_state, *dispatcher);
  if (!shell) start_failed(shell.error());
  hold->shell = *shell;
  if (auto tray = tw::shell::build_tray(**shell); !tray)
    std::fprintf(stderr, "трей недоступен: %s\n", tw::terminal_text(tray.error()).c_str());

  gtk_main();
  // "Выход", or the window closed without a tray: nothing is saved or stopped first; running
  // commands end with the process.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace

int main() { return run_app(); }
