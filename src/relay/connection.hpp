// One WebSocket connection to a relay over TCP (ws) or TLS (wss), with a deadline on every
// step. Boost.Beast stays inside connection.cpp.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "util/json.hpp"
#include "util/result.hpp"

namespace boost::system {
class error_code;
}

namespace tw {

using RelayClock = std::chrono::steady_clock;

// Largest relay message the client reads.
inline constexpr std::size_t kRelayMessageMax = 16u << 20;

// An open connection, used by one thread. Dropping it closes the socket at once.
class RelayConnection {
 public:
  struct Impl;
  explicit RelayConnection(std::unique_ptr<Impl> impl);
  RelayConnection(RelayConnection&&) noexcept;
  RelayConnection& operator=(RelayConnection&&) noexcept;
  ~RelayConnection();
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens the connection: URL check, resolver (given up at `timeout`), TCP (at most 5 s per
// address, first 4 addresses), TLS for wss (system trust store, host check, SNI), WebSocket handshake.
// Reads and writes get `timeout` each.
Result<RelayConnection> relay_connect(std::string_view url, std::chrono::milliseconds timeout);
// Same, abandoned (as a failure) when `cancel`, polled every 200 ms while connecting, is true.
Result<RelayConnection> relay_connect(std::string_view url, std::chrono::milliseconds timeout,
                                      const std::function<bool()>& cancel);

// Sends one compact JSON text frame: "отправка: {}" on failure.
Status send_json(RelayConnection& c, const Json& message);

// The next text message; none when the deadline has passed. A close frame gives
// "релей закрыл соединение", other failures "чтение: {}". Binary and control frames are
// skipped. A read still running at the deadline stays pending for the next call. With
// `eof_is_close` the peer's end of the stream also reads "релей закрыл соединение".
Result<std::optional<std::string>> read_relay_text(RelayConnection& c, RelayClock::time_point deadline,
                                                   bool eof_is_close = false);

// The same, but also returning none as soon as relay_wake was called (from any thread) since the
// last call returned. `eof` tells whether a failure was the peer's end of the stream.
Result<std::optional<std::string>> read_relay_text_or_wake(RelayConnection& c, RelayClock::time_point deadline,
                                                           bool eof_is_close = false, bool* eof = nullptr);
// The failure of a read that has already ended in one (the relay closed the connection while a
// send was under way), as read_relay_text gives it; none otherwise.
std::optional<std::string> relay_failed_read(RelayConnection& c, bool* eof = nullptr);
// Ends a read_relay_text_or_wake under way (or the next one) early; safe from any thread while
// the connection exists.
void relay_wake(RelayConnection& c);

// Starts reading the relay's NIP-11 document beside the connection (an HTTP GET of its address
// with "Accept: application/nostr+json" on a second connection to the same endpoint, without
// user information), done within `timeout`; its steps run while the connection is read, and its
// end wakes the read. Once a connection.
void relay_info_start(RelayConnection& c, std::chrono::milliseconds timeout);
// None while the document is on its way; then its body (empty when there was none: a failure,
// a status other than 200, or none started).
std::optional<std::string> relay_info_result(RelayConnection& c);

// Sends a WebSocket ping frame with an empty payload.
Status send_ping(RelayConnection& c);

// Sends a close frame without a status code (a failure is ignored) and closes the socket.
void relay_close(RelayConnection& c);

// A Boost.Asio or Beast failure as the relay messages give it: the common system failures (a
// refused or reset connection, a host name not found, a time-out, ...), TLS, HTTP and WebSocket
// failures in Russian with the library's words in brackets ("другая сторона отклонила
// рукопожатие WebSocket (The WebSocket handshake was declined by the remote peer)"); any other
// reads "сетевая ошибка" with the library's words.
std::string net_error_text(const boost::system::error_code& ec);

// True for the I/O error kinds of a socket read time-out (would-block, timed out, interrupted).
bool is_read_timeout(const std::error_code& ec);

// Timing lines ("[dbg] ...") for relay work: on when VOZIROVE_RUDIR_UDAREZ is set at all.
// A line is written with its controls shown escaped (`terminal_text`), its final line end kept.
bool relay_debug_on();
void relay_debug_line(const std::string& line);

// Whole milliseconds since `start`.
uint64_t ms_since(RelayClock::time_point start);

}  // namespace tw
