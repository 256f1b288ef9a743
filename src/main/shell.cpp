/*
 * Shows the UI page in a WebKit view inside a GTK window and carries calls between that page and
 * the dispatcher. build_shell wires everything up: serve answers the page's loads from the
 * embedded assets, and a call posted by the page goes through on_script_message to the dispatcher.
 * Answers come back through post_reply, events through state.emit, and both end in post_script,
 * which queues deliver_reply on the main loop. The signal handlers receive the Shell as a raw
 * pointer, so it has to live as long as the view and the window. The scheme, the bridge and the
 * handlers must be in place before the start page is loaded.
 */
#include "main/shell.hpp"

#include <libsoup/soup.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "commands/bridge_message.hpp"
#include "commands/config.hpp"
#include "crypto/keys.hpp"
#include "main/assets.hpp"

namespace tw::shell {
namespace {

// The page's side of the bridge, added to the app's own documents before their scripts run.
// Call ids start at a random base per document, so an answer meant for a page that has
// since reloaded never settles a call of the new one.
constexpr const char* kShim = R"JS((function () {
  if (window.__TW__) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tw;
  if (!handler) return;
  var pending = new Map();
  var listeners = new Map();
  var next = Math.floor(Math.random() * 1e12) + 1;
  var MAX = 16 * 1024 * 1024;
  function isBytes(a) { return a instanceof ArrayBuffer || ArrayBuffer.isView(a); }
  var api = {
    invoke: function (cmd, args) {
      return new Promise(function (resolve, reject) {
        var id = next++;
        var msg = isBytes(args) ? { id: id, cmd: String(cmd), bytes: true }
                                : { id: id, cmd: String(cmd), args: args === undefined ? {} : args };
        var text;
        try { text = JSON.stringify(msg); } catch (e) { reject(String(e)); return; }
        if (text.length > MAX) { reject('вызов команды ' + cmd + ' больше 16 МиБ'); return; }
        pending.set(id, { resolve: resolve, reject: reject });
        handler.postMessage(text);
      });
    },
    listen: function (event, cb) {
      var set = listeners.get(event);
      if (!set) { set = new Set(); listeners.set(event, set); }
      set.add(cb);
      return function () { set.delete(cb); };
    },
    _reply: function (id, ok, value) {
      var p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(value);
    },
    _emit: function (event, payload) {
      var set = listeners.get(event);
      if (set) set.forEach(function (cb) { try { cb(payload); } catch (e) {} });
    }
  };
  Object.freeze(api);
  Object.defineProperty(window, '__TW__', { value: api, writable: false, configurable: false });
})();)JS";

bool is_app_uri(const char* uri) {
  return uri && std::strncmp(uri, kAppOrigin, std::strlen(kAppOrigin)) == 0;
}

// ---- the "tarnwick" scheme ----

void serve(WebKitURISchemeRequest* request, gpointer) {
  // Another host under the same scheme leaves the asset empty, exactly like an unknown path, and
  // both get the not-found error.
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<ServedAsset> asset;
  if (is_app_uri(uri) || std::strcmp(uri, "tarnwick://localhost") == 0)
    asset = find_asset(webkit_uri_scheme_request_get_path(request));
  if (!asset) {
    // WebKit copies the error, so this one is still ours to free.
    GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "нет такого файла: %s", uri);
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  const gsize n = asset->bytes.size();
  // g_bytes_new copies the data, so the stream does not depend on the asset once this returns. The
  // same length goes to the response below, which lets WebKit know the full size.
  GBytes* bytes = g_bytes_new(asset->bytes.data(), n);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(n));
  webkit_uri_scheme_response_set_content_type(response, asset->content_type);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->content_type);
  // The policy travels as a response header, so it is in force before any markup of a document is
  // parsed.
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  // With nosniff the engine goes by the declared type: a script or style sheet served with a wrong
  // content_type would be refused.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request holds its own references by now; these calls drop only the local ones.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- the command bridge ----

struct PendingReply {
  // An owned reference, taken in post_script and dropped in deliver_reply, so the view cannot be
  // destroyed while its script waits in the queue.
  WebKitWebView* view;
  std::string script;
};

// Runs once on the main loop and frees what post_script allocated; G_SOURCE_REMOVE keeps it from
// being called again with the freed pointer. No completion callback is given, so an error inside
// the script is not noticed here.
gboolean deliver_reply(gpointer data) {
  auto* r = static_cast<PendingReply*>(data);
  // The null world name means the page's main script world, the one in which the shim defined
  // __TW__. The explicit length means the script is not measured by a terminating zero.
  webkit_web_view_evaluate_javascript(r->view, r->script.data(), static_cast<gssize>(r->script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  g_object_unref(r->view);
  delete r;
  return G_SOURCE_REMOVE;
}

// Answers and UI events reach the page only through the GTK main loop.
void post_script(WebKitWebView* view, std::string script) {
  // Both g_object_ref and g_idle_add may be called from any thread, which is what lets commands
  // and the watcher answer from outside the main thread. Idle callbacks of equal priority run in
  // the order they were added, so scripts posted by one thread reach the page in that order.
  auto* r = new PendingReply{WEBKIT_WEB_VIEW(g_object_ref(view)), std::move(script)};
  g_idle_add(deliver_reply, r);
}

// The id must be the one the page sent: the shim finds the waiting promise by it and ignores an id
// it does not know.
void post_reply(WebKitWebView* view, uint64_t id, bool ok, const std::string& payload) {
  post_script(view, app::bridge_reply_script(id, ok, payload));
}

// Turns one posted text into a dispatcher call. The origin is checked first, because the message
// handler is also visible to a foreign document, which can be in the view when
// refuse_foreign_navigation is off. Messages dropped before the call is parsed get no answer, so a
// promise behind one would stay pending.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  // WebKit does not say which frame posted; the app has no frames, so the page is the view's.
  if (!is_app_uri(webkit_web_view_get_uri(shell.view))) return;
  // The value belongs to the result and is not released here, while the string made from it below
  // is a fresh copy that is ours to wipe and free.
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  auto msg = app::parse_bridge_message(text ? std::string_view(text) : std::string_view());
  // The raw text may carry a password (unlock, identity commands): wipe it before it is freed.
  if (text) secure_zero(text, std::strlen(text));
  g_free(text);
  if (!msg) return;  // no call id: nothing to answer
  // The id and the name are copied out before the call is moved into the dispatcher, since both
  // are needed afterwards.
  const uint64_t id = msg->id;
  const std::string name = msg->call.command;
  WebKitWebView* view = shell.view;
  // The callback may run after this function has returned, so it captures the view pointer and the
  // id by value.
  const bool known = shell.dispatcher->invoke(std::move(msg->call), [view, id](bool ok, std::string payload) {
    post_reply(view, id, ok, payload);
  });
  // An unknown command is answered here with a rejection; otherwise the page's promise would never
  // settle.
  if (!known) post_reply(view, id, false, app::Dispatcher::not_found_text(name));
}

// ---- navigation and permissions ----

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  // FALSE leaves responses to WebKit's default handling. The early return also protects the cast
  // below, because a response decision is not a navigation decision.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  // Only a navigation within the view can be accepted here. A request for a new window falls
  // through even for the app's own address, and turning refuse_foreign_navigation off does not
  // change that.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (is_app_uri(uri) || !shell.options.refuse_foreign_navigation)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Off the app's origin: links the user follows open in the system browser; nothing else loads.
  const bool followed = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  // Only web addresses are handed to the desktop, because other schemes could start whatever
  // program is registered for them. A clicked https link is opened outside and then ignored in the
  // view, while a script that sets the location to the same address is only ignored.
  if (followed && uri && (g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://"))) {
    // For a widget outside any window, gtk_widget_get_toplevel returns the topmost widget, which
    // need not be a window, so the type is tested before the cast.
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    gtk_show_uri_on_window(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, uri, GDK_CURRENT_TIME, nullptr);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Grants notifications to the app's own page and refuses every other kind of request, such as
// camera or location. TRUE says the request has been answered.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) && is_app_uri(webkit_web_view_get_uri(view)))
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

// TRUE stops GTK from destroying the window, which must survive to be shown again. The tray flag
// is read at the moment of closing, so build_tray may set it after this handler was connected.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  if (shell.tray)
    hide_main_window(shell);  // the tray brings it back; the process keeps running
  else
    quit_app(shell);
  return TRUE;
}

}  // namespace

// Covers a hidden, a minimised and a covered window in one go: show undoes hide, deiconify undoes
// minimising, and present raises the window and asks for focus. Before the window exists it does
// nothing.
void show_main_window(Shell& shell) {
  if (!shell.window) return;
  gtk_widget_show(shell.window);
  gtk_window_deiconify(GTK_WINDOW(shell.window));
  gtk_window_present(GTK_WINDOW(shell.window));
}

// The widget is hidden, not destroyed, so the page with its state and listeners stays loaded.
void hide_main_window(Shell& shell) {
  if (shell.window) gtk_widget_hide(shell.window);
}

// The ids are the strings build_tray gives to add_item, so a menu entry has to be changed in both
// places. An unknown id is ignored.
void on_tray_menu_event(Shell& shell, const std::string& id) {
  if (id == "show") {
    show_main_window(shell);
  } else if (id == "hide") {
    hide_main_window(shell);
  } else if (id == "quit") {
    quit_app(shell);
  }
}

// Only asks the loop to stop and returns to the caller; the process ends later, when run_app
// continues after gtk_main.
void quit_app(Shell&) { gtk_main_quit(); }

// The state and the dispatcher are kept by pointer and must outlive the returned Shell. On success
// the Shell is not freed here, because the signal handlers go on using it.
Result<Shell*> build_shell(app::AppState& state, app::Dispatcher& dispatcher, ShellOptions options) {
  auto* shell = new Shell{&state, &dispatcher, nullptr, nullptr, std::move(options)};

  // Page storage and cache lie inside the data directory, so nodes with different directories do
  // not share them.
  const std::string web_data = (state.data_dir / "webview").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", web_data.c_str(),
                                                                   "base-cache-directory", web_data.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, "tarnwick", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // These two registrations keep WebKit from treating the custom scheme as an insecure origin and
  // from refusing CORS requests to it.
  webkit_security_manager_register_uri_scheme_as_secure(security, "tarnwick");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tarnwick");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The list ends with a null pointer. It limits the shim, not the message handler itself, hence
  // the separate origin check in on_script_message.
  const char* allow[] = {"tarnwick://localhost/*", nullptr};
  WebKitUserScript* shim = webkit_user_script_new(kShim, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                  allow, nullptr);
  webkit_user_content_manager_add_script(content, shim);
  webkit_user_script_unref(shim);
  // Connected before the handler is registered, so no message can arrive unheard. The detail "tw"
  // must match both the name registered below and the one the shim looks up.
  g_signal_connect(content, "script-message-received::tw", G_CALLBACK(on_script_message), shell);
  if (!webkit_user_content_manager_register_script_message_handler(content, "tw"))
    return err("не удалось подключить мост команд");

  // The context and the content manager can be set only at construction. The new view has a
  // floating reference, which the window takes over in gtk_container_add.
  shell->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                             content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(shell->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Scripts cannot open windows on their own; a window asked for by a user's click still arrives
  // in on_decide_policy.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Connected before the first load, so the start page goes through the policy as well: a
  // start_uri of another origin loads only with refuse_foreign_navigation off.
  g_signal_connect(shell->view, "decide-policy", G_CALLBACK(on_decide_policy), shell);
  g_signal_connect(shell->view, "permission-request", G_CALLBACK(on_permission_request), shell);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  shell->window = window;
  gtk_widget_set_name(window, app::kWindowLabel);
  gtk_window_set_title(GTK_WINDOW(window), app::kWindowTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), app::kWindowWidth, app::kWindowHeight);
  GdkGeometry hints{};
  hints.min_width = app::kWindowMinWidth;
  hints.min_height = app::kWindowMinHeight;
  // The mask names the minimum size alone, so the zeroes in the other fields are not taken as
  // limits.
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The pixbuf does not copy the pixels and gets no function to free them, so the bytes must stay
  // valid as long as the window uses the icon. One row is 32 pixels of 4 bytes, 128 bytes, and 32
  // rows make 4096.
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(app_icon_rgba(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr,
                                             nullptr);
  gtk_window_set_icon(GTK_WINDOW(window), icon);
  g_object_unref(icon);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), shell);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell->view));
  // UI events of the watcher, from any thread, to the page's listeners.
  WebKitWebView* events_view = shell->view;
  // The view is captured as a raw pointer and referenced only when an event is posted, so it must
  // still exist at that time. An event that arrives before the page has called listen finds no
  // listeners and is lost.
  state.emit = [events_view](std::string_view event, const std::string& payload) {
    post_script(events_view, app::bridge_emit_script(event, payload));
  };
  // The window is shown and sent to the X server before the page loads: starting the web
  // process waits on the session bus (WebKit asks it for the accessibility bus, which may have
  // to be started, for up to 30 s), and the window does not wait on that.
  gtk_widget_show_all(window);
  gdk_display_flush(gtk_widget_get_display(window));
  webkit_web_view_load_uri(shell->view, shell->options.start_uri.c_str());
  return shell;
}

}  // namespace tw::shell
