// The tray icon through libayatana-appindicator3 (or libappindicator3), loaded at run time.
#include <dlfcn.h>

#include <string>

#include "commands/config.hpp"
#include "main/shell.hpp"

namespace tw::shell {
namespace {

using IndicatorNew = void* (*)(const char* id, const char* icon_name, int category);
using IndicatorNewWithPath = void* (*)(const char* id, const char* icon_name, int category, const char* path);
using SetStatus = void (*)(void* self, int status);
using SetMenu = void (*)(void* self, GtkMenu* menu);
using SetTitle = void (*)(void* self, const char* title);

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

struct MenuItem {
  Shell* shell;
  std::string id;
};

void on_item(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<MenuItem*>(data);
  on_tray_menu_event(*item->shell, item->id);
}

void add_item(Shell& shell, GtkWidget* menu, const char* id, const char* label) {
  GtkWidget* w = gtk_menu_item_new_with_label(label);
  auto* item = new MenuItem{&shell, id};
  g_signal_connect(w, "activate", G_CALLBACK(on_item), item);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
}

// The indicator needs a StatusNotifierWatcher on the session bus; without one the library's
// own fallback path is not safe to rely on, so the program runs without a tray.
bool watcher_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  gboolean owned = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
  }
  if (error) g_error_free(error);
  // The reference is kept: the indicator asks for the same shared connection right after, and
  // dropping the last reference here lets that request race the connection's disposal.
  static GDBusConnection* kept = bus;
  if (kept != bus) g_object_unref(bus);
  return owned;
}

}  // namespace

Status build_tray(Shell& shell) {
  if (!watcher_present()) return err("на сессионной шине нет StatusNotifierWatcher");
  void* lib = dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!lib) lib = dlopen("libappindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    return err(why ? why : "libayatana-appindicator3 не найдена");
  }
  auto make = reinterpret_cast<IndicatorNewWithPath>(dlsym(lib, "app_indicator_new_with_path"));
  auto set_status = reinterpret_cast<SetStatus>(dlsym(lib, "app_indicator_set_status"));
  auto set_menu = reinterpret_cast<SetMenu>(dlsym(lib, "app_indicator_set_menu"));
  auto set_title = reinterpret_cast<SetTitle>(dlsym(lib, "app_indicator_set_title"));
  if (!make || !set_status || !set_menu) return err("в библиотеке индикатора нет нужных функций");

  // The indicator takes its icon from a file: write the embedded picture once per run.
  const std::string dir = std::string(g_get_user_runtime_dir()) + "/tarnwick-node";
  g_mkdir_with_parents(dir.c_str(), 0700);
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(app_icon_rgba(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr,
                                             nullptr);
  GError* error = nullptr;
  const std::string file = dir + "/tarnwick-tray.png";
  const gboolean saved = gdk_pixbuf_save(icon, file.c_str(), "png", &error, nullptr);
  g_object_unref(icon);
  if (!saved) {
    std::string why = error ? error->message : "png";
    if (error) g_error_free(error);
    return err(why);
  }

  GtkWidget* menu = gtk_menu_new();
  add_item(shell, menu, "show", "Показать окно");
  add_item(shell, menu, "hide", "Свернуть в трей");
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  add_item(shell, menu, "quit", "Выход");
  gtk_widget_show_all(menu);

  void* indicator = make(app::kTrayId, "tarnwick-tray", kCategoryApplicationStatus, dir.c_str());
  if (!indicator) return err("индикатор не создан");
  set_status(indicator, kStatusActive);
  set_menu(indicator, GTK_MENU(menu));
  if (set_title) set_title(indicator, app::kWindowTitle);
  shell.tray = true;
  return ok_status();
}

}  // namespace tw::shell
