// The GTK shell of tarnwick-node: the window with its webview, the "tarnwick" scheme that
// serves the embedded UI, the command bridge, navigation policy, and the tray.
// Everything here runs on the GTK main thread.
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "commands/app_state.hpp"
#include "commands/dispatch.hpp"
#include "util/result.hpp"

namespace tw::shell {

inline constexpr const char* kAppOrigin = "tarnwick://localhost/";

struct ShellOptions {
  std::string start_uri = "tarnwick://localhost/index.html";
  // Off only in the probe that plays a page of another origin inside the view.
  bool refuse_foreign_navigation = true;
};

struct Shell {
  app::AppState* state = nullptr;
  app::Dispatcher* dispatcher = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  ShellOptions options;
  // Whether the tray icon was built. Without it a hidden window could not come back, so closing
  // the window ends the program as "Выход" does.
  bool tray = false;
};

// Builds and shows the window "main" and loads the start page.
Result<Shell*> build_shell(app::AppState& state, app::Dispatcher& dispatcher, ShellOptions options = {});

// Window and tray behaviour.
void show_main_window(Shell& shell);
void hide_main_window(Shell& shell);
void on_tray_menu_event(Shell& shell, const std::string& id);
// "Выход": ends the event loop; the program then exits with status 0.
void quit_app(Shell& shell);

// Builds the tray icon with its menu and marks `shell.tray`; the error text when the tray
// cannot be built.
Status build_tray(Shell& shell);

// The 32 x 32 application icon as RGBA bytes (4096).
const unsigned char* app_icon_rgba();

}  // namespace tw::shell
