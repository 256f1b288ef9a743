/*
 * Keeps one node per data directory and lets a later start bring the running node's window
 * forward. hold_data_dir takes the directory's lock, and only with it held replaces the Unix
 * socket and listens there; show_running_node is the other end, sending one line and waiting for
 * the answer. An incoming connection gets its own ShowRequest, which lives until its single read
 * completes, whether by data, error or timeout. The callbacks reach the window through the shared
 * InstanceHold, and while that has no shell or window the connection is closed without an answer.
 */
#include "main/instance.hpp"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/file_lock.hpp"
#include "util/fs.hpp"
#include "util/sys_error.hpp"

namespace tw::shell {
namespace {

// The request a later start sends: "show", or "show <startup id>" so that the window manager
// lets the shown window take the focus; the node answers "ok" once the window is shown.
constexpr std::string_view kShowRequest = "show";
constexpr std::string_view kShowAnswer = "ok\n";
// The longest valid request is "show", a space, a 256-byte id and a newline, 262 bytes, so it fits
// in one buffer.
constexpr std::size_t kShowRequestMax = 512;
constexpr guint kShowRequestReadMs = 2000;  // a connected start writes its line at once
constexpr guint kShowAnswerWaitSecs = 10;   // the node may still be opening its database

// State of one connection, owned by its pending read: buf must stay in place until that read
// completes, so only show_request_read deletes it.
struct ShowRequest {
  InstanceHold* hold = nullptr;
  GSocketConnection* conn = nullptr;
  GCancellable* cancel = nullptr;
  guint timer = 0;
  char buf[kShowRequestMax];
};

// Accepts 1 to 256 visible ASCII characters. With spaces and newlines ruled out, an id cannot
// break the one-line request; the sender checks its environment with this and the receiver checks
// what arrives.
bool startup_id_ok(std::string_view id) {
  if (id.empty() || id.size() > 256) return false;
  for (char c : id)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

// The startup id of a whole request line ("show" gives an empty one); none for anything else.
std::optional<std::string_view> show_request_startup_id(std::string_view text) {
  // Without a newline the line may be cut short, so it is refused; bytes after the first newline
  // are ignored. "show abc\n" yields "abc", while "show \n" has an empty id and is refused.
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = text.substr(0, end);
  if (line == kShowRequest) return std::string_view();
  if (line.size() > kShowRequest.size() + 1 && line.substr(0, kShowRequest.size()) == kShowRequest &&
      line[kShowRequest.size()] == ' ' && startup_id_ok(line.substr(kShowRequest.size() + 1)))
    return line.substr(kShowRequest.size() + 1);
  return std::nullopt;
}

gboolean show_request_timed_out(gpointer data) {
  auto* r = static_cast<ShowRequest*>(data);
  // Returning G_SOURCE_REMOVE destroys this source, so the id is cleared first or
  // show_request_read would remove it a second time. Cancelling makes the pending read finish with
  // an error, and that callback does the freeing; r must not be deleted here.
  r->timer = 0;
  g_cancellable_cancel(r->cancel);
  return G_SOURCE_REMOVE;
}

void show_request_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* r = static_cast<ShowRequest*>(data);
  // n is -1 on failure or cancellation and 0 when the peer closed; both become an empty line,
  // which the parser refuses.
  const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
  if (r->timer) g_source_remove(r->timer);
  std::string_view line(r->buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  const auto id = show_request_startup_id(line);
  Shell* shell = r->hold->shell;
  if (id && shell && shell->window) {
    // The id is a view into buf with a newline after it rather than a terminator, hence the copy
    // for GTK.
    if (!id->empty()) gtk_window_set_startup_id(GTK_WINDOW(shell->window), std::string(*id).c_str());
    show_main_window(*shell);
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(r->conn));
    // Sent after the window is shown, because the other start takes this answer as success. A
    // failed write is ignored, as the window is already up.
    g_output_stream_write_all(out, kShowAnswer.data(), kShowAnswer.size(), nullptr, nullptr, nullptr);
  }
  g_io_stream_close(G_IO_STREAM(r->conn), nullptr, nullptr);
  g_object_unref(r->conn);
  g_object_unref(r->cancel);
  // line and id point into r->buf and dangle from here on.
  delete r;
}

gboolean on_show_request(GSocketService*, GSocketConnection* conn, GObject*, gpointer data) {
  auto* r = new ShowRequest;
  r->hold = static_cast<InstanceHold*>(data);
  // The reference keeps the connection open after this handler returns, until show_request_read
  // drops it.
  r->conn = G_SOCKET_CONNECTION(g_object_ref(conn));
  r->cancel = g_cancellable_new();
  r->timer = g_timeout_add(kShowRequestReadMs, show_request_timed_out, r);
  g_input_stream_read_async(g_io_stream_get_input_stream(G_IO_STREAM(conn)), r->buf, sizeof r->buf, G_PRIORITY_DEFAULT,
                            r->cancel, show_request_read, r);
  // TRUE stops other handlers of the signal from seeing this connection.
  return TRUE;
}

// The Russian of a GIO failure; its own words follow in brackets.
std::string_view gio_error_russian(const GError* e) {
  // GIO error codes are unique only within their domain, so an error from another domain must not
  // reach the switch.
  if (!e || e->domain != G_IO_ERROR) return "ошибка ввода-вывода";
  switch (e->code) {
    case G_IO_ERROR_NOT_FOUND: return errno_russian(ENOENT);
    case G_IO_ERROR_EXISTS: return errno_russian(EEXIST);
    case G_IO_ERROR_IS_DIRECTORY: return errno_russian(EISDIR);
    case G_IO_ERROR_NOT_DIRECTORY: return errno_russian(ENOTDIR);
    case G_IO_ERROR_PERMISSION_DENIED: return errno_russian(EACCES);
    case G_IO_ERROR_NO_SPACE: return errno_russian(ENOSPC);
    case G_IO_ERROR_READ_ONLY: return errno_russian(EROFS);
    case G_IO_ERROR_FILENAME_TOO_LONG: return errno_russian(ENAMETOOLONG);
    case G_IO_ERROR_TOO_MANY_LINKS: return errno_russian(ELOOP);
    case G_IO_ERROR_TIMED_OUT: return errno_russian(ETIMEDOUT);
    case G_IO_ERROR_CANCELLED: return errno_russian(ECANCELED);
    case G_IO_ERROR_CONNECTION_REFUSED: return errno_russian(ECONNREFUSED);
    case G_IO_ERROR_BROKEN_PIPE: return errno_russian(EPIPE);
    case G_IO_ERROR_NOT_CONNECTED: return errno_russian(ENOTCONN);
    case G_IO_ERROR_ADDRESS_IN_USE: return errno_russian(EADDRINUSE);
    case G_IO_ERROR_HOST_UNREACHABLE: return errno_russian(EHOSTUNREACH);
    case G_IO_ERROR_NETWORK_UNREACHABLE: return errno_russian(ENETUNREACH);
    default: return "ошибка ввода-вывода";
  }
}

// "{Russian} ({GIO's words})"; frees the error.
std::string take_gerror(GError* e, const char* fallback) {
  // The message belongs to the error, so the text is built before the error is freed. A null error
  // gives the fallback.
  std::string why = russian_first(gio_error_russian(e), e && e->message ? e->message : fallback);
  if (e) g_error_free(e);
  return why;
}

// The startup id a launcher gave this start; GTK reads it later, so it is not taken away here.
std::string launcher_startup_id() {
  // A first variable that is unset or malformed does not end the search; the second is tried next.
  for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"}) {
    const char* v = std::getenv(name);
    if (v && startup_id_ok(v)) return v;
  }
  return {};
}

// Strictly less, to leave room for the terminating zero: where sun_path has 108 bytes, the longest
// path is 107.
bool socket_path_fits(const std::string& path) { return path.size() < sizeof(sockaddr_un{}.sun_path); }

}  // namespace

// An empty optional means the lock was not obtained at once. Trouble with the socket is no error:
// the hold is still returned with the lock kept, and only the warning tells that later starts
// cannot show the window.
Result<std::optional<InstanceHold*>> hold_data_dir(const std::filesystem::path& data_dir, std::string& warning) {
  TW_TRY(auto lock, lock_file(data_dir / kInstanceLockName, LockMode::exclusive, std::chrono::milliseconds(0)));
  if (!lock) return std::optional<InstanceHold*>();
  new FileLock(std::move(*lock));  // held until the process ends

  auto* hold = new InstanceHold;
  const std::string path = (data_dir / kInstanceSocketName).string();
  if (!socket_path_fits(path)) {
    warning = fmt::format("{}: путь длиннее {} байт — повторный запуск не сможет показать окно", path,
                          sizeof(sockaddr_un{}.sun_path) - 1);
    return std::optional<InstanceHold*>(hold);
  }
  // A socket left by a node that was killed; no running node owns it, since we hold the lock.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    warning = fmt::format("{}: {} — повторный запуск не сможет показать окно", path, errno_text(errno));
    return std::optional<InstanceHold*>(hold);
  }
  GSocketService* service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(path.c_str());
  GError* e = nullptr;
  // Binds and listens at once. Binding fails on a path that already exists, which is why the old
  // socket is unlinked first.
  const gboolean added = g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                                       G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &e);
  g_object_unref(address);
  if (!added) {
    warning = fmt::format("{}: {} — повторный запуск не сможет показать окно", path, take_gerror(e, "bind"));
    g_object_unref(service);
    return std::optional<InstanceHold*>(hold);
  }
  // The service keeps hold as a bare pointer for its callbacks, so hold must live as long as the
  // service does. Connecting the handler before the start leaves no connection unhandled.
  g_signal_connect(service, "incoming", G_CALLBACK(on_show_request), hold);
  g_socket_service_start(service);  // lives as long as the process
  return std::optional<InstanceHold*>(hold);
}

// Blocks the caller while it talks to the node, and succeeds only when the full answer has
// arrived.
Status show_running_node(const std::filesystem::path& data_dir) {
  const std::string path = (data_dir / kInstanceSocketName).string();
  if (!socket_path_fits(path)) return errf("{}: путь длиннее {} байт", path, sizeof(sockaddr_un{}.sun_path) - 1);
  GSocketClient* client = g_socket_client_new();
  g_socket_client_set_timeout(client, kShowAnswerWaitSecs);  // every read and write of the connection
  GSocketAddress* address = g_unix_socket_address_new(path.c_str());
  GError* e = nullptr;
  GSocketConnection* conn = g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, &e);
  g_object_unref(address);
  g_object_unref(client);
  if (!conn) return errf("{}: не удалось соединиться: {}", path, take_gerror(e, "connect"));

  std::string request(kShowRequest);
  if (std::string id = launcher_startup_id(); !id.empty()) request += " " + id;
  request += "\n";
  char answer[kShowAnswer.size()] = {};
  gsize got = 0;
  // A failed write skips the read, so e is set at most once. The close below passes no error
  // pointer and leaves that first failure for the report.
  const bool sent = g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(conn)), request.data(),
                                              request.size(), nullptr, nullptr, &e) &&
                    g_input_stream_read_all(g_io_stream_get_input_stream(G_IO_STREAM(conn)), answer, sizeof answer,
                                            &got, nullptr, &e);
  g_io_stream_close(G_IO_STREAM(conn), nullptr, nullptr);
  g_object_unref(conn);
  if (!sent) {
    if (e && g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
      g_error_free(e);
      return errf("{}: узел не ответил за {} с", path, kShowAnswerWaitSecs);
    }
    return errf("{}: обмен прерван: {}", path, take_gerror(e, "io"));
  }
  // Reading up to the end of the stream counts as success, so a node that closes without answering
  // arrives here with got = 0, not in the branch above. answer has no terminator, hence the
  // explicit length.
  if (std::string_view(answer, got) != kShowAnswer) return errf("{}: узел не ответил", path);
  return ok_status();
}

}  // namespace tw::shell
