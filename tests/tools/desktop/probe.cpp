// Drives the desktop shell for the tests and the benchmark (needs a display):
//   tw_desktop_probe bridge <foreign-url>  invokes through the real bridge, then shows that a
//                                          page of another origin gets no answer and that
//                                          navigation off the app's origin is refused
//   tw_desktop_probe close <window id>     asks the window to close, as a window manager does
//   tw_desktop_probe bench <calls>         cold start to first frame, bridge round trips, and
//                                          the same round trip on a bare WebKit page
//   tw_desktop_probe steps <file> <dir>    runs the steps of a JSON file in the page, in order:
//                                          [{"name", "js": async function body, "shot": bool,
//                                          "size": [width, height]}]; a step with size resizes
//                                          the window first; with shot it saves the window as
//                                          <dir>/<name>.png
// Prints one JSON object per step on standard output.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/app_state.hpp"
#include "commands/dispatch.hpp"
#include "main/shell.hpp"
// X11 last: its macros (Status, None) would clash with the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point kStart = Clock::now();

double ms_since_start() { return std::chrono::duration<double, std::milli>(Clock::now() - kStart).count(); }

void print_line(const std::string& s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

// Runs an async function body in the page and hands its result (as text) to `done`.
void run_js(WebKitWebView* view, const std::string& body, std::function<void(std::string)> done) {
  auto* cb = new std::function<void(std::string)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* f = static_cast<std::function<void(std::string)>*>(data);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &error);
        std::string out;
        if (v) {
          char* s = jsc_value_to_string(v);
          out = s ? s : "";
          g_free(s);
          g_object_unref(v);
        } else {
          out = std::string("JSERROR: ") + (error ? error->message : "?");
          if (error) g_error_free(error);
        }
        (*f)(out);
        delete f;
      },
      cb);
}

void after(unsigned ms, std::function<void()> f) {
  auto* p = new std::function<void()>(std::move(f));
  g_timeout_add(ms, [](gpointer d) -> gboolean {
    auto* fn = static_cast<std::function<void()>*>(d);
    (*fn)();
    delete fn;
    return G_SOURCE_REMOVE;
  }, p);
}

// Calls `f` once when the view's current load has finished.
struct LoadWait {
  std::function<void()> f;
  gulong id = 0;
};

void on_load_changed(WebKitWebView* v, WebKitLoadEvent e, gpointer d) {
  if (e != WEBKIT_LOAD_FINISHED) return;
  auto* w = static_cast<LoadWait*>(d);
  g_signal_handler_disconnect(v, w->id);
  auto f = std::move(w->f);
  delete w;
  f();
}

void on_loaded(WebKitWebView* view, std::function<void()> f) {
  auto* w = new LoadWait{std::move(f)};
  w->id = g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w);
}

const char* kWaitForBridge = "for (let i = 0; i < 200 && !window.__TW__; i++) await new Promise(r => setTimeout(r, 10));";

std::string round_trip_js(const std::string& call, int n) {
  // WebKit coarsens performance.now() to whole milliseconds, so the mean over the whole loop
  // is given next to the percentiles.
  return std::string(kWaitForBridge) + "const t = []; const t0 = performance.now(); for (let i = 0; i < " +
         std::to_string(n) + "; i++) { const s = performance.now(); await " + call +
         "; t.push(performance.now() - s); } const meanMs = (performance.now() - t0) / t.length;"
         "t.sort((a, b) => a - b);"
         "const q = p => t[Math.min(t.length - 1, Math.floor(p * t.length))];"
         "return JSON.stringify({calls: t.length, meanMs, p50Ms: q(0.5), p95Ms: q(0.95)});";
}

void bridge_mode(tw::shell::Shell& shell, const std::string& foreign) {
  WebKitWebView* view = shell.view;
  on_loaded(view, [view, foreign, &shell] {
    run_js(view,
           std::string(kWaitForBridge) +
               "const info = await __TW__.invoke('node_info', {});"
               "const lock = await __TW__.invoke('lock_status', {});"
               "const unknown = await __TW__.invoke('Node_Info', {}).then(() => 'resolved', e => e);"
               "const bad = await __TW__.invoke('session_autolock_set', {seconds: 'x'}).then(() => 'resolved', e => e);"
               "return JSON.stringify({step: 'invoke', info, lock, unknown, bad, frames: window.frames.length});",
           [view, foreign, &shell](std::string out) {
             print_line(out);
             // Navigation off the origin is refused while the policy is on.
             run_js(view, "location.href = " + std::string("'") + foreign + "'; return 'ok';", [view, foreign, &shell](std::string) {
               after(800, [view, foreign, &shell] {
                 print_line(std::string("{\"step\":\"navigate\",\"uri\":\"") + webkit_web_view_get_uri(view) + "\"}");
                 // A page of another origin that reaches the handler directly gets no answer.
                 shell.options.refuse_foreign_navigation = false;
                 on_loaded(view, [view] {
                   run_js(view,
                          "window.__TW__ = {_reply: () => { document.title = 'ANSWERED'; }};"
                          "window.webkit.messageHandlers.tw.postMessage(JSON.stringify({id: 1, cmd: 'node_info', args: {}}));"
                          "await new Promise(r => setTimeout(r, 1000));"
                          "return JSON.stringify({step: 'foreign', origin: location.origin, title: document.title});",
                          [](std::string out) {
                            print_line(out);
                            gtk_main_quit();
                          });
                 });
                 webkit_web_view_load_uri(view, foreign.c_str());
               });
             });
           });
  });
}

void bench_mode(tw::shell::Shell& shell, int calls) {
  WebKitWebView* view = shell.view;
  on_loaded(view, [view, calls] {
    run_js(view,
           std::string(kWaitForBridge) +
               "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return 'painted';",
           [view, calls](std::string) {
             print_line("{\"step\":\"first-frame\",\"ms\":" + std::to_string(ms_since_start()) + "}");
             run_js(view, round_trip_js("__TW__.invoke('session_autolock_get', {})", calls), [calls](std::string out) {
               print_line("{\"step\":\"bridge\",\"result\":" + out + "}");
               // The floor: a bare page whose script message handler answers at once.
               WebKitUserContentManager* ucm = webkit_user_content_manager_new();
               webkit_user_content_manager_register_script_message_handler(ucm, "echo");
               auto* bare = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm));
               g_signal_connect(ucm, "script-message-received::echo",
                                G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer d) {
                                  char* s = jsc_value_to_string(webkit_javascript_result_get_js_value(r));
                                  std::string js = std::string("window._done(") + s + ");";
                                  g_free(s);
                                  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(d), js.c_str(), -1, nullptr,
                                                                      nullptr, nullptr, nullptr, nullptr);
                                }),
                                bare);
               GtkWidget* w = gtk_offscreen_window_new();
               gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(bare));
               gtk_widget_show_all(w);
               on_loaded(bare, [bare, calls] {
                 run_js(bare,
                        "const call = () => new Promise(r => { window._done = r; "
                        "window.webkit.messageHandlers.echo.postMessage('1'); });" +
                            round_trip_js("call()", calls),
                        [](std::string out) {
                          print_line("{\"step\":\"bare\",\"result\":" + out + "}");
                          gtk_main_quit();
                        });
               });
               webkit_web_view_load_html(bare, "<!doctype html><title>bare</title>", "http://localhost/");
             });
           });
  });
}

struct Step {
  std::string name, js;
  bool shot = false;
  int width = 0, height = 0;
};

// Saves what the view shows, as painted, to a PNG file; then calls `done`.
void snapshot(WebKitWebView* view, const std::string& path, std::function<void(bool)> done) {
  struct Ctx { std::string path; std::function<void(bool)> done; };
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Ctx> c(static_cast<Ctx*>(data));
        GError* error = nullptr;
        cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &error);
        bool ok = s && cairo_surface_write_to_png(s, c->path.c_str()) == CAIRO_STATUS_SUCCESS;
        if (s) cairo_surface_destroy(s);
        if (error) g_error_free(error);
        c->done(ok);
      },
      new Ctx{path, std::move(done)});
}

void run_steps(WebKitWebView* view, std::shared_ptr<std::vector<Step>> steps, size_t i, std::string dir) {
  if (i >= steps->size()) {
    gtk_main_quit();
    return;
  }
  const Step& st = (*steps)[i];
  if (st.width > 0 && st.height > 0)
    gtk_window_resize(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))), st.width, st.height);
  run_js(view, std::string(kWaitForBridge) + st.js, [view, steps, i, dir](std::string out) {
    const Step& st = (*steps)[i];
    nlohmann::json line = {{"step", st.name}, {"result", out}};
    if (!st.shot) {
      print_line(line.dump());
      run_steps(view, steps, i + 1, dir);
      return;
    }
    snapshot(view, dir + "/" + st.name + ".png", [view, steps, i, dir, line](bool ok) mutable {
      line["shot"] = ok;
      print_line(line.dump());
      run_steps(view, steps, i + 1, dir);
    });
  });
}

bool steps_mode(tw::shell::Shell& shell, const std::string& file, const std::string& dir) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  auto steps = std::make_shared<std::vector<Step>>();
  try {
    for (const auto& s : nlohmann::json::parse(text.str())) {
      Step st{s.at("name").get<std::string>(), s.at("js").get<std::string>(), s.value("shot", false)};
      if (s.contains("size")) {
        st.width = s.at("size").at(0).get<int>();
        st.height = s.at("size").at(1).get<int>();
      }
      steps->push_back(std::move(st));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "probe: steps file: %s\n", e.what());
    return false;
  }
  WebKitWebView* view = shell.view;
  on_loaded(view, [view, steps, dir] { run_steps(view, steps, 0, dir); });
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tw_desktop_probe bridge <foreign-url> | bench <calls> | steps <file> <dir>\n");
    return 2;
  }
  const std::string mode = argv[1];
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  if (mode == "close") {
    Display* d = gdk_x11_get_default_xdisplay();
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = static_cast<Window>(std::strtoul(argv[2], nullptr, 10));
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, ev.xclient.window, False, NoEventMask, &ev);
    XFlush(d);
    return 0;
  }
  auto dir = tw::app::app_data_dir(tw::app::process_env);
  if (!dir) return 1;
  auto state = tw::app::open_app_state(*dir);
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().c_str());
    return 1;
  }
  auto* dispatcher = new tw::app::Dispatcher(**state, tw::app::build_command_table());
  auto shell = tw::shell::build_shell(**state, *dispatcher);
  if (!shell) return 1;
  if (mode == "bridge") bridge_mode(**shell, argv[2]);
  else if (mode == "steps") {
    if (argc < 4 || !steps_mode(**shell, argv[2], argv[3])) return 2;
  } else bench_mode(**shell, std::atoi(argv[2]));
  after(mode == "steps" ? 180000 : 60000, [] {
    std::fprintf(stderr, "probe: timed out\n");
    std::_Exit(3);
  });
  gtk_main();
  std::_Exit(0);
}
