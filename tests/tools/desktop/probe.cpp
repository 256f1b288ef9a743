// Drives the desktop shell for the tests and the benchmark (needs a display):
//   tw_desktop_probe bridge <foreign-url>  invokes through the real bridge, then shows that a
//                                          page of another origin gets no answer and that
//                                          navigation off the app's origin is refused
//   tw_desktop_probe close <window id>     asks the window to close, as a window manager does
//   tw_desktop_probe tray-host             a StatusNotifierWatcher on the session bus (no
//                                          display needed): prints "ready" once it owns the
//                                          name and "item <name>" for each registered item
//   tw_desktop_probe bench <calls>         cold start to first frame, bridge round trips, and
//                                          the same round trip on a bare WebKit page
//   tw_desktop_probe steps <file> <dir>    runs the steps of a JSON file (a list) in the page, in
//                                          order; with "-" for the file, one step per line of
//                                          standard input as it comes, until its end (see
//                                          parse_step: resize, reload, clicks and typing, a
//                                          script, whether targets are in sight, a picture
//                                          saved as <dir>/<name>.png)
// Prints one JSON object per step on standard output.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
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

// The page helpers of the steps, defined once per document. A target is a text (the smallest
// shown elements holding it; for a click, the controls whose whole text it is come first), or
// {"css": selector} or {"text": text}, either with "in": a selector that scopes the search.
const char* kPageHelpers = R"JS(
if (!window.__probe) {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const norm = (s) => (s ?? '').replace(/\s+/g, ' ').trim();
  const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
  const CLICKABLE = 'button, a, label, summary, [role="button"]';
  const label = (t) => (typeof t === 'string' ? t : (t.css ?? t.text) + (t.in ? ' в ' + t.in : ''));
  const matches = (t, forClick) => {
    const spec = typeof t === 'string' ? { text: t } : t;
    const roots = spec.in ? [...document.querySelectorAll(spec.in)] : [document.body];
    const out = [];
    for (const root of roots) {
      if (spec.css) { out.push(...root.querySelectorAll(spec.css)); continue; }
      const want = norm(spec.text);
      const all = [...root.querySelectorAll('*')].filter((e) => norm(e.textContent).includes(want));
      const exact = forClick ? all.filter((e) => e.matches(CLICKABLE) && norm(e.textContent) === want) : [];
      out.push(...(exact.length ? exact : all.filter((e) => ![...e.children].some((c) => norm(c.textContent).includes(want)))));
    }
    return out.filter(shown);
  };
  const until = async (f, what, ms) => {
    for (const end = Date.now() + ms; ; await sleep(50)) {
      const v = f();
      if (v) return v;
      if (Date.now() > end) throw new Error('не дождался: ' + what);
    }
  };
  const P = {
    timeout: 20000,
    find: (t, forClick) => until(() => matches(t, forClick)[0], label(t), P.timeout),
    async click(t) {
      const e = await until(() => matches(t, true).find((x) => !x.disabled), label(t) + ' (доступно)', P.timeout);
      e.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      e.click();
    },
    async fill(t, value) {
      const e = await P.find(t);
      e.focus();
      e.value = value;
      e.dispatchEvent(new Event(e.tagName === 'SELECT' ? 'change' : 'input', { bubbles: true }));
    },
    async check(t, on = true) {
      const found = await P.find(t);
      const e = found.tagName === 'LABEL' ? found.control ?? found.querySelector('input') : found;
      if (e.checked !== on) e.click();
      await until(() => e.isConnected && e.checked === on, label(t) + (on ? ': отмечено' : ': снято'), 2000);
    },
    wait: (t) => P.find(t),
    gone: (t) => until(() => matches(t).length === 0, 'пропало: ' + label(t), P.timeout),
    async view(name) {
      (await P.find({ css: '.nav-item[data-view="' + name + '"]' })).click();
      await P.find({ css: '.view[data-view="' + name + '"]' });
    },
    sized: (w, h) => until(() => innerWidth === w && innerHeight === h, w + '×' + h, P.timeout),
    painted: async () => { await sleep(300); await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); },
    // Whether the element's box (its first 40 px of height) is inside the window and inside
    // every ancestor that clips it.
    place(e) {
      const r = e.getBoundingClientRect();
      const b = { top: r.top, left: r.left, right: r.right, bottom: r.top + Math.min(r.height, 40) };
      let inside = r.width > 0 && b.top >= 0 && b.left >= 0 && b.bottom <= innerHeight + 1 && b.right <= innerWidth + 1;
      for (let a = e.parentElement; inside && a; a = a.parentElement) {
        const s = getComputedStyle(a);
        if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
        const c = a.getBoundingClientRect();
        inside = b.top >= c.top - 1 && b.bottom <= c.bottom + 1 && b.left >= c.left - 1 && b.right <= c.right + 1;
      }
      return { in: inside, top: Math.round(r.top), bottom: Math.round(r.bottom), left: Math.round(r.left), right: Math.round(r.right) };
    },
    page() {
      const main = document.querySelector('main');
      return {
        width: innerWidth, height: innerHeight, view: document.querySelector('.view')?.dataset.view ?? null,
        sideways: (main ? main.scrollWidth - main.clientWidth : 0) + Math.max(0, document.documentElement.scrollWidth - innerWidth),
      };
    },
    label,
  };
  window.__probe = P;
}
)JS";

const char* const kActions[] = {"click", "fill", "check", "wait", "gone", "view"};

struct Step {
  std::string name, js;
  bool shot = false, reload = false;
  int width = 0, height = 0;
  nlohmann::json actions = nlohmann::json::array(), in_view = nlohmann::json::array();
  int timeout_ms = 20000;
};

// A step of the file or of a standard input line: {"name", "size": [w, h], "reload": bool,
// "do": [[kind, args...]...] with kind one of kActions, "js": async function body, "inView":
// [target...], "timeout": ms for each wait, "shot": bool}. Throws on a malformed step.
Step parse_step(const nlohmann::json& s) {
  Step st;
  st.name = s.at("name").get<std::string>();
  st.js = s.value("js", std::string());
  st.shot = s.value("shot", false);
  st.reload = s.value("reload", false);
  st.timeout_ms = s.value("timeout", 20000);
  if (s.contains("size")) {
    st.width = s.at("size").at(0).get<int>();
    st.height = s.at("size").at(1).get<int>();
  }
  if (s.contains("do")) st.actions = s.at("do");
  if (s.contains("inView")) st.in_view = s.at("inView");
  for (const auto& a : st.actions) {
    const auto kind = a.at(0).get<std::string>();
    if (std::find(std::begin(kActions), std::end(kActions), kind) == std::end(kActions))
      throw std::runtime_error("unknown action " + kind);
  }
  if (!st.in_view.is_array()) throw std::runtime_error("inView is not a list");
  return st;
}

// The step as one async function body; it returns {r: the js result, v: places of the inView
// targets, p: the window's size, screen and sideways scroll}.
std::string step_js(const Step& st) {
  std::string js = std::string(kWaitForBridge) + kPageHelpers + "const P = window.__probe; P.timeout = " +
                   std::to_string(st.timeout_ms) + ";";
  if (st.width > 0 && st.height > 0)
    js += "await P.sized(" + std::to_string(st.width) + ", " + std::to_string(st.height) + ");";
  for (const auto& a : st.actions) {
    js += "await P." + a.at(0).get<std::string>() + "(";
    for (size_t i = 1; i < a.size(); i++) js += (i > 1 ? ", " : "") + a[i].dump();
    js += ");";
  }
  js += "const r = await (async () => {" + st.js + "\n})();";
  if (!st.in_view.empty() || st.shot) js += "await P.painted();";
  js += "const v = {}; for (const t of " + st.in_view.dump() + ") v[P.label(t)] = P.place(await P.find(t, true));";
  js += "return JSON.stringify({r: typeof r === 'string' ? r : r === undefined ? 'ok' : JSON.stringify(r), v, p: P.page()});";
  return js;
}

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

// Runs queued steps one at a time once the page has loaded; quits when the queue is empty and
// no more steps will come. A step that runs longer than its watchdog ends the probe.
struct Runner {
  WebKitWebView* view = nullptr;
  std::string dir;
  std::deque<Step> queue;
  bool loaded = false, running = false, closed = false;
  unsigned watchdog_ms = 0;
  unsigned generation = 0;

  void pump() {
    if (!loaded || running) return;
    if (queue.empty()) {
      if (closed) gtk_main_quit();
      return;
    }
    running = true;
    auto st = std::make_shared<Step>(std::move(queue.front()));
    queue.pop_front();
    const unsigned gen = ++generation;
    if (watchdog_ms > 0)
      after(watchdog_ms, [this, gen, name = st->name] {
        if (running && generation == gen) {
          std::fprintf(stderr, "probe: step %s timed out\n", name.c_str());
          std::_Exit(3);
        }
      });
    if (st->width > 0 && st->height > 0)
      gtk_window_resize(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))), st->width, st->height);
    if (st->reload) {
      on_loaded(view, [this, st] { evaluate(st); });
      webkit_web_view_reload(view);
    } else {
      evaluate(st);
    }
  }

  void evaluate(std::shared_ptr<Step> st) {
    run_js(view, step_js(*st), [this, st](std::string out) {
      nlohmann::json line = {{"step", st->name}, {"result", out}};
      if (out.rfind("JSERROR", 0) != 0) {
        const auto j = nlohmann::json::parse(out, nullptr, false);
        if (j.is_object() && j.contains("r")) {
          line["result"] = j["r"];
          if (!j["v"].empty()) line["inView"] = j["v"];
          line["page"] = j["p"];
        }
      }
      if (!st->shot) return finish(line);
      snapshot(view, dir + "/" + st->name + ".png", [this, line](bool ok) mutable {
        line["shot"] = ok;
        finish(line);
      });
    });
  }

  void finish(const nlohmann::json& line) {
    print_line(line.dump());
    running = false;
    pump();
  }
};

// Standard input, one step a line; its end closes the queue.
gboolean on_stdin(GIOChannel* ch, GIOCondition cond, gpointer data) {
  auto* r = static_cast<Runner*>(data);
  do {
    gchar* text = nullptr;
    gsize len = 0;
    const GIOStatus st = g_io_channel_read_line(ch, &text, &len, nullptr, nullptr);
    std::string line = text ? std::string(text, len) : std::string();
    g_free(text);
    if (st == G_IO_STATUS_EOF || st == G_IO_STATUS_ERROR) {
      r->closed = true;
      r->pump();
      return G_SOURCE_REMOVE;
    }
    if (line.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    try {
      r->queue.push_back(parse_step(nlohmann::json::parse(line)));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "probe: step line: %s\n", e.what());
      std::_Exit(2);
    }
  } while (g_io_channel_get_buffer_condition(ch) & G_IO_IN);
  if (cond & (G_IO_HUP | G_IO_ERR)) r->closed = true;
  r->pump();
  return r->closed ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

// Steps from a JSON file (a list), or with "-" from standard input as they come.
bool steps_mode(tw::shell::Shell& shell, const std::string& file, const std::string& dir) {
  auto* runner = new Runner;
  runner->view = shell.view;
  runner->dir = dir;
  if (file == "-") {
    runner->watchdog_ms = 150000;
    GIOChannel* ch = g_io_channel_unix_new(0);
    g_io_channel_set_encoding(ch, nullptr, nullptr);
    g_io_add_watch(ch, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, runner);
  } else {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    try {
      for (const auto& s : nlohmann::json::parse(text.str())) runner->queue.push_back(parse_step(s));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "probe: steps file: %s\n", e.what());
      return false;
    }
    runner->closed = true;
  }
  on_loaded(shell.view, [runner] {
    runner->loaded = true;
    runner->pump();
  });
  return true;
}

// ---- a tray host: just enough of a StatusNotifierWatcher for the indicator to register ----

constexpr const char* kWatcherXml = R"XML(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>)XML";

void tray_host_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (std::string(method) == "RegisterStatusNotifierItem") {
    const gchar* item = nullptr;
    g_variant_get(params, "(&s)", &item);
    print_line(std::string("item ") + item);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* tray_host_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                             gpointer) {
  const std::string p = name;
  if (p == "RegisteredStatusNotifierItems") return g_variant_new_strv(nullptr, 0);
  if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  return g_variant_new_int32(0);
}

int tray_host_mode() {
  static const GDBusInterfaceVTable vtable{tray_host_call, tray_host_property, nullptr, {}};
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection* bus, const gchar*, gpointer data) {
        auto* node = static_cast<GDBusNodeInfo*>(data);
        g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr, nullptr,
                                          nullptr);
      },
      [](GDBusConnection*, const gchar*, gpointer) { print_line("ready"); },
      [](GDBusConnection*, const gchar*, gpointer) {
        std::fprintf(stderr, "probe: the watcher name was not had\n");
        std::_Exit(1);
      },
      info, nullptr);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "tray-host") return tray_host_mode();
  if (argc < 3) {
    std::fprintf(stderr, "usage: tw_desktop_probe bridge <foreign-url> | bench <calls> | steps <file> <dir> | tray-host\n");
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
  // Steps from standard input have a watchdog per step instead.
  if (!(mode == "steps" && std::string(argv[2]) == "-")) after(mode == "steps" ? 180000 : 60000, [] {
    std::fprintf(stderr, "probe: timed out\n");
    std::_Exit(3);
  });
  gtk_main();
  std::_Exit(0);
}
