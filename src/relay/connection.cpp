// The WebSocket client on Boost.Beast. Every step runs asynchronously on the connection's own
// io_context, driven by the calling thread up to the step's deadline, so no step can block
// past it. A read still pending at a deadline stays pending and is picked up by the next read.
#include "relay/connection.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "relay/address.hpp"
#include "util/sys_error.hpp"
#include "util/text.hpp"

namespace tw {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

// Turns a relay URL into an open WebSocket session and then sends, reads, pings and closes it.
// relay_connect parses the URL, resolves the host and tries the endpoints in turn, keeping the
// first Session whose TCP, TLS and WebSocket steps succeed. Later calls reach that Session through
// Impl: each starts an asynchronous operation and pumps the shared io_context in Impl::wait until
// a flag flips. Since the pending read, wake-ups and the NIP-11 fetch live on the same context, a
// send can also complete a read, whose result stays in Impl until the next read call takes it.
constexpr milliseconds kCancelPoll{200};

uint64_t ms_since(RelayClock::time_point start) {
  auto d = std::chrono::duration_cast<milliseconds>(RelayClock::now() - start).count();
  // A `start` in the future would give a negative count that turns into a huge unsigned number, so
  // it reads as 0. Fractions are cut off: 1.9 ms gives 1.
  return d < 0 ? 0 : static_cast<uint64_t>(d);
}

bool relay_debug_on() { return std::getenv("VOZIROVE_RUDIR_UDAREZ") != nullptr; }

void relay_debug_line(const std::string& line) {
  // Relay frames and messages come from outside: controls are shown escaped, the line end kept.
  std::string_view body = line;
  // One final line end is set aside and put back after escaping; for "a\nb\n" the inner one stays
  // in the body and goes through terminal_text like other controls.
  const bool ends_line = !body.empty() && body.back() == '\n';
  if (ends_line) body.remove_suffix(1);
  // A relay URL with user information never shows it.
  std::string shown = terminal_text(hide_userinfo(body));
  if (ends_line) shown += '\n';
  std::fwrite(shown.data(), 1, shown.size(), stderr);
  std::fflush(stderr);
}

namespace {

// The Russian of a WebSocket failure; empty for a code of another kind.
std::string_view websocket_russian(const boost::system::error_code& ec) {
  using websocket::error;
  // Error numbers mean something only within their category, so a foreign code must leave here
  // before its value is cast to a WebSocket error.
  if (ec.category() != make_error_code(error::closed).category()) return {};
  switch (static_cast<error>(ec.value())) {
    case error::closed: return "соединение WebSocket закрыто";
    case error::buffer_overflow:
    case error::message_too_big: return "сообщение WebSocket больше допустимого";
    case error::upgrade_declined: return "другая сторона отклонила рукопожатие WebSocket";
    case error::bad_frame_payload: return "текст в кадре WebSocket не в UTF-8";
    case error::bad_close_payload: return "причина закрытия WebSocket не в UTF-8";
    case error::bad_close_code:
    case error::bad_close_size: return "неверный кадр закрытия WebSocket";
    case error::bad_size: return "неверная длина кадра WebSocket";
    case error::bad_masked_frame: return "кадр WebSocket от сервера замаскирован";
    default: break;
  }
  // Catches the handshake errors that the switch has no wording for; whatever is left counts as a
  // protocol violation.
  if (ec == websocket::condition::handshake_failed) return "рукопожатие WebSocket не удалось";
  return "нарушен протокол WebSocket";
}

}  // namespace

std::string net_error_text(const boost::system::error_code& ec) {
  std::string_view ru;
  // The order of the tests matters. System codes go by errno number, and a truncated TLS stream is
  // tested as a close by the peer before the general TLS branch, which would otherwise claim it
  // because it belongs to the TLS stream category.
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    ru = errno_russian(ec.value());
  else if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again || ec == asio::error::no_data)
    ru = kHostNotFoundText;
  else if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == beast::http::error::end_of_stream)
    ru = kClosedByPeerText;
  else if (ec == beast::error::timeout)
    ru = errno_russian(ETIMEDOUT);
  else if (ec.category() == asio::error::get_ssl_category() || ec.category() == ssl::error::get_stream_category())
    ru = "ошибка TLS";
  else if (ec.category() == make_error_code(beast::http::error::bad_version).category())
    ru = "неверный HTTP-ответ на рукопожатие WebSocket";
  else
    ru = websocket_russian(ec);
  return russian_first(ru.empty() ? std::string_view("сетевая ошибка") : ru, ec.message());
}

bool is_read_timeout(const std::error_code& ec) {
  return ec == std::errc::operation_would_block || ec == std::errc::resource_unavailable_try_again ||
         ec == std::errc::timed_out || ec == std::errc::interrupted;
}

// The relay's NIP-11 document, read beside the connection on its context.
struct InfoFetch {
  virtual ~InfoFetch() = default;
  virtual void close() = 0;
  bool done = false;
  std::string body;
};

struct RelayConnection::Impl {
  asio::io_context ioc;
  std::unique_ptr<InfoFetch> info;  // destroyed before the context
  RelayAddress address;             // as connected
  tcp::endpoint endpoint;
  milliseconds timeout{0};
  beast::flat_buffer buf;
  // The two read flags give three states: both false is idle, read_pending is a read in progress,
  // read_done is a finished read whose outcome in read_ec and buf nobody has taken yet. A new read
  // may start only from idle, as the stream allows one at a time.
  bool read_pending = false;
  bool read_done = false;
  beast::error_code read_ec;
  // Set once shutdown has drained the context. Sends and pings refuse to start after it, while a
  // read that finished earlier can still be taken.
  bool closed = false;
  bool woken = false;  // set by relay_wake's handler, on the thread that runs the context
  // Polled while connecting; true abandons the step in progress.
  std::function<bool()> cancel;

  virtual ~Impl() = default;
  virtual tcp::socket& socket() = 0;
  virtual void start_read() = 0;
  // `text`, `done` and `ec` are used by reference until the handler runs, so a caller must either
  // wait for `done` or call shutdown before they go out of scope. The raw write and the ping
  // follow the same rule.
  virtual void start_write_text(const std::string& text, bool& done, beast::error_code& ec) = 0;
  virtual void start_raw_write(asio::const_buffer b, bool& done, beast::error_code& ec) = 0;
  virtual void start_ping(bool& done, beast::error_code& ec) = 0;
  virtual bool got_text() = 0;

  // Runs handlers until `done` or the deadline (or a true `cancel`); true when done. With
  // `or_woken`, also returns (false) once a relay_wake handler ran.
  bool wait(const bool& done, RelayClock::time_point deadline, bool or_woken = false) {
    while (!done) {
      if (or_woken && woken) return false;
      // A context that ran out of work is stopped and would return 0 at once from every later run
      // until restarted.
      if (ioc.stopped()) ioc.restart();
      // With a `cancel` the sleep is cut into slices of at most kCancelPoll: with 450 ms left, it
      // is asked after about 200 and 400 ms, and the last slice is 50 ms. Without one a single
      // sleep lasts to the deadline.
      auto until = cancel ? std::min(deadline, RelayClock::now() + kCancelPoll) : deadline;
      if (ioc.run_one_until(until) == 0) {
        auto now = RelayClock::now();
        // Zero handlers run means either that the slice expired or, when `now` is still before
        // `until`, that no work is left which could set `done`. The second case ends the wait, as
        // looping would only spin.
        if (!cancel || now >= deadline || now < until) return done;
        if (cancel()) return done;
      }
    }
    return true;
  }

  // Closes the socket and lets every pending handler finish (with "operation aborted").
  void shutdown() {
    beast::error_code ignored;
    if (info) info->close();
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
    // Closing the socket only queues the aborted handlers. Running the context until it is empty
    // lets them write to their captured flags while those still exist, which is why callers shut
    // down before returning from a timed-out step.
    ioc.restart();
    ioc.run();
    closed = true;
  }
};

namespace {

template <class NextLayer>
struct Session final : RelayConnection::Impl {
  // Declared before `ws` so that it is destroyed after it: the TLS stream is built on this
  // context. It stays null for a plain session.
  std::unique_ptr<ssl::context> ctx;
  websocket::stream<NextLayer> ws;

  Session() : ws(ioc) {}
  explicit Session(std::unique_ptr<ssl::context> c) : ctx(std::move(c)), ws(ioc, *ctx) {}
  ~Session() override {
    // Has to happen here and not in the base destructor: by then `ws` is gone and the virtual
    // socket() no longer reaches this class.
    if (!closed) shutdown();
  }

  tcp::socket& socket() override { return beast::get_lowest_layer(ws); }

  void start_read() override {
    read_pending = true;
    read_done = false;
    // The handler keeps a bare `this` and may run during any later wait, so the session must stay
    // at one address; it lives behind a unique_ptr, and moving a RelayConnection moves just the
    // pointer.
    ws.async_read(buf, [this](beast::error_code ec, std::size_t) {
      read_pending = false;
      read_done = true;
      read_ec = ec;
    });
  }

  void start_write_text(const std::string& text, bool& done, beast::error_code& ec) override {
    ws.text(true);
    ws.async_write(asio::buffer(text), [&done, &ec](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
  }

  void start_raw_write(asio::const_buffer b, bool& done, beast::error_code& ec) override {
    // Writes below the WebSocket layer, so the bytes must already form a frame. On wss the next
    // layer is the TLS stream, so they are still encrypted.
    asio::async_write(ws.next_layer(), b, [&done, &ec](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
  }

  void start_ping(bool& done, beast::error_code& ec) override {
    ws.async_ping({}, [&done, &ec](beast::error_code e) {
      ec = e;
      done = true;
    });
  }

  bool got_text() override { return ws.got_text(); }
};

using PlainSession = Session<tcp::socket>;
using TlsSession = Session<ssl::stream<tcp::socket>>;

using Target = RelayAddress;

// The address as relay_url_check reads it; one stored before that check refused it fails here
// with the same reason.
Result<Target> parse_relay_url(std::string_view text) {
  bool bad_scheme = false;
  auto read = read_relay_address(text, &bad_scheme);
  // A scheme failure is already a complete message; other reasons get the "URL релея" prefix.
  if (!read) return bad_scheme ? Error{std::move(read).error()} : errf("URL релея: {}", read.error());
  if (read->host.empty()) return err("в URL релея нет хоста");
  return read;
}

std::string ssl_error_text() {
  // Takes the oldest entry off this thread's OpenSSL error queue; 0 means the queue was empty.
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

Result<std::unique_ptr<ssl::context>> make_tls_context(const Target& t) {
  try {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    beast::error_code ec;
    ctx->set_default_verify_paths(ec);
    if (ec) return errf("TLS: {}", net_error_text(ec));
    // Makes the handshake fail on a certificate that does not chain to the system store. Matching
    // the certificate to the host is set up separately for each stream, in prepare_tls_handle.
    ctx->set_verify_mode(ssl::verify_peer, ec);
    if (ec) return errf("TLS: {}", net_error_text(ec));
    (void)t;
    return ctx;
  } catch (const std::exception& e) {
    return errf("TLS: {}", e.what());
  }
}

// Host name (or IP) check and SNI on a fresh TLS stream.
Status prepare_tls_handle(SSL* ssl_handle, const Target& t) {
  if (t.host_is_ip) {
    // For an IP literal the certificate must name the address itself. No SNI is sent, since that
    // extension carries host names only.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), t.host.c_str()) != 1)
      return errf("TLS: {}", ssl_error_text());
  } else {
    // The two calls do different jobs: SNI tells the server which certificate to present,
    // SSL_set1_host makes verification compare that certificate with the name. Both must precede
    // the handshake to have an effect.
    if (SSL_set_tlsext_host_name(ssl_handle, t.host.c_str()) != 1) return errf("TLS: {}", ssl_error_text());
    if (SSL_set1_host(ssl_handle, t.host.c_str()) != 1) return errf("TLS: {}", ssl_error_text());
  }
  return ok_status();
}

Status prepare_tls(TlsSession& s, const Target& t) { return prepare_tls_handle(s.ws.next_layer().native_handle(), t); }

struct Resolved {
  std::vector<tcp::endpoint> endpoints;
};

// The system resolver has no deadline of its own, and asio's resolver waits for it even when
// cancelled: the name is resolved on a helper thread that is left behind (its answer dropped)
// when the deadline or `cancel` comes first. One lookup per host runs at a time: a caller
// finding one under way waits for it, and a host whose lookup was already given up on fails at
// once, so a resolver that never answers costs one thread per host, not one per connect.
struct Lookup {
  // Guards `done`, `ec` and `endpoints`, which the helper thread publishes together before it
  // notifies.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  // Set by the first caller that gives up, on time-out or cancel. Callers already waiting keep
  // waiting to their own deadlines; new ones are turned away until the answer arrives.
  std::atomic<bool> abandoned{false};
  beast::error_code ec;
  std::vector<tcp::endpoint> endpoints;
};

struct PendingLookups {
  std::mutex m;
  // Holds a host from the start of its lookup until the helper thread has published the answer. It
  // is no cache: a later connect looks the name up again.
  std::map<std::string, std::shared_ptr<Lookup>, std::less<>> by_host;
  static PendingLookups& get() {
    static PendingLookups* p = new PendingLookups;  // never destroyed: helper threads may outlive main
    return *p;
  }
};

Result<Resolved> resolve(const Target& t, milliseconds timeout, const std::function<bool()>& cancel) {
  if (t.host_is_ip) {  // an address literal needs no resolver (and no resolver thread)
    beast::error_code ec;
    auto addr = asio::ip::make_address(t.host, ec);
    if (!ec) return Resolved{{tcp::endpoint(addr, t.port)}};
  }
  auto timed_out = [&] { return errf("DNS {}: {}", t.host, net_error_text(make_error_code(asio::error::timed_out))); };
  std::shared_ptr<Lookup> job;
  {
    auto& pending = PendingLookups::get();
    std::lock_guard reg(pending.m);
    if (auto it = pending.by_host.find(t.host); it != pending.by_host.end()) {
      job = it->second;
      if (job->abandoned) {
        std::lock_guard lk(job->m);
        // An abandoned lookup may have finished without its entry being removed yet; its answer is
        // then used like any other.
        if (!job->done) return timed_out();
      }
    } else {
      job = std::make_shared<Lookup>();
      // Started under the registry lock, so the thread's removal of its entry comes after it.
      std::thread([job, host = t.host, port = std::to_string(t.port)] {
        beast::error_code ec;
        std::vector<tcp::endpoint> found;
        try {
          asio::io_context ioc;
          tcp::resolver resolver(ioc);
          auto results = resolver.resolve(host, port, ec);
          if (!ec)
            for (const auto& e : results) found.push_back(e.endpoint());
        } catch (const std::exception&) {
          // An exception leaving a thread function would end the program, so it is turned into an
          // error code for the waiters.
          ec = make_error_code(asio::error::no_memory);
        }
        {
          std::lock_guard lk(job->m);
          job->ec = ec;
          job->endpoints = std::move(found);
          job->done = true;
          job->cv.notify_all();
        }
        // The job's lock is released before the registry's is taken. Callers lock the registry
        // first and the job inside it, so nesting them the other way round here could deadlock.
        auto& pending = PendingLookups::get();
        std::lock_guard reg(pending.m);
        if (auto it = pending.by_host.find(host); it != pending.by_host.end() && it->second == job)
          pending.by_host.erase(it);
      }).detach();
      // Added after the thread has started, so a thread that fails to start leaves no entry that
      // nobody would ever complete.
      pending.by_host.emplace(t.host, job);
    }
  }
  const auto deadline = RelayClock::now() + timeout;
  std::unique_lock lk(job->m);
  while (!job->done) {
    auto now = RelayClock::now();
    if (now >= deadline) break;
    auto until = cancel ? std::min(deadline, now + kCancelPoll) : deadline;
    job->cv.wait_until(lk, until, [&] { return job->done; });
    // `cancel` runs with the job's lock held, which keeps the helper from publishing meanwhile, so
    // it should be quick. A cancelled lookup reports the same text as a timed-out one.
    if (!job->done && cancel && cancel()) break;
  }
  if (!job->done) {
    job->abandoned = true;
    return timed_out();
  }
  if (job->ec) return errf("DNS {}: {}", t.host, net_error_text(job->ec));
  if (job->endpoints.empty()) return errf("DNS не вернул адресов для {}", t.host);
  // The lookup may have been started for another port of the same host.
  std::vector<tcp::endpoint> endpoints = job->endpoints;
  // The ports are changed in a copy, as other callers may be reading the same job.
  for (auto& e : endpoints) e.port(t.port);
  return Resolved{std::move(endpoints)};
}

std::string timed_out_text() { return net_error_text(make_error_code(asio::error::timed_out)); }

// One address: TCP, TLS, WebSocket. `fatal` is set when no further address may be tried.
template <class S>
Result<std::unique_ptr<RelayConnection::Impl>> connect_one(std::unique_ptr<S> s, const Target& t,
                                                           const tcp::endpoint& ep, std::string_view url,
                                                           milliseconds timeout, bool dbg,
                                                           RelayClock::time_point start, bool& fatal,
                                                           const std::function<bool()>& cancel) {
  s->timeout = timeout;
  s->cancel = cancel;
  // Only TCP is capped at 5 s; TLS and the WebSocket handshake each get the full `timeout`. With
  // 10 s, one address can take up to 5 + 10 + 10 = 25 s.
  milliseconds connect_timeout = std::min(timeout, milliseconds(5000));
  {
    bool done = false;
    beast::error_code ec;
    s->socket().async_connect(ep, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    if (!s->wait(done, RelayClock::now() + connect_timeout)) {
      // The connect handler refers to the local `done` and `ec`, so it must be drained before this
      // block is left.
      s->shutdown();
      return errf("нет TCP-соединения с {}:{}: {}", t.host, t.port, timed_out_text());
    }
    if (ec) {
      s->shutdown();
      return errf("нет TCP-соединения с {}:{}: {}", t.host, t.port, net_error_text(ec));
    }
  }
  beast::error_code ignored;
  s->socket().set_option(tcp::no_delay(true), ignored);
  if (dbg) relay_debug_line(fmt::format("[dbg] open {}: TCP за {} мс\n", hide_url_userinfo(url), ms_since(start)));

  if constexpr (std::is_same_v<S, TlsSession>) {
    if (auto st = prepare_tls(*s, t); !st) {
      // Setup depends on the host and not on the address, so another endpoint would fail alike. A
      // TLS handshake that times out is fatal too, whereas one that ends in an error lets the next
      // address be tried.
      fatal = true;
      s->shutdown();
      return Error{st.error()};
    }
    bool done = false;
    beast::error_code ec;
    s->ws.next_layer().async_handshake(ssl::stream_base::client, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    if (!s->wait(done, RelayClock::now() + timeout)) {
      fatal = true;
      s->shutdown();
      return errf("TLS-таймаут {} мс: релей не ответил", timeout.count());
    }
    if (ec) {
      s->shutdown();
      return errf("TLS {}: {}", hide_url_userinfo(url), net_error_text(ec));
    }
  }

  // Beast's own timers are switched off, leaving the deadlines given to wait as the limits; an
  // idle timer would otherwise break a connection that is merely quiet.
  websocket::stream_base::timeout none{};
  none.handshake_timeout = websocket::stream_base::none();
  none.idle_timeout = websocket::stream_base::none();
  none.keep_alive_pings = false;
  s->ws.set_option(none);
  // 16u << 20 is 16777216 bytes; a longer message ends the read with an error.
  s->ws.read_message_max(kRelayMessageMax);
  bool done = false;
  beast::error_code ec;
  s->ws.async_handshake(t.host_header, t.target, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  if (!s->wait(done, RelayClock::now() + timeout)) {
    s->shutdown();
    // Assigned after shutdown on purpose: draining runs the handshake handler, which stores
    // "operation aborted" in `ec`, and the message should name the time-out.
    ec = make_error_code(asio::error::timed_out);
  }
  if (ec) {
    if (!s->closed) s->shutdown();
    if (dbg)
      relay_debug_line(
          fmt::format("[dbg] open {}: handshake ошибка за {} мс: {}\n", hide_url_userinfo(url), ms_since(start), net_error_text(ec)));
    return errf("WebSocket {}: {}", hide_url_userinfo(url), net_error_text(ec));
  }
  if (dbg) relay_debug_line(fmt::format("[dbg] open {}: готово за {} мс\n", hide_url_userinfo(url), ms_since(start)));
  // From here on waits sleep to their full deadline and no longer call into state that the caller
  // of relay_connect may have dropped.
  s->cancel = nullptr;
  // Kept for relay_info_start, which connects to the same endpoint without another lookup.
  s->address = t;
  s->endpoint = ep;
  return std::unique_ptr<RelayConnection::Impl>(std::move(s));
}

}  // namespace

RelayConnection::RelayConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The special members are defined here because unique_ptr needs the complete Impl to destroy it. A
// moved-from connection holds no Impl, so impl() must not be called on it.
RelayConnection::RelayConnection(RelayConnection&&) noexcept = default;
RelayConnection& RelayConnection::operator=(RelayConnection&&) noexcept = default;
RelayConnection::~RelayConnection() = default;

Result<RelayConnection> relay_connect(std::string_view url, milliseconds timeout) {
  return relay_connect(url, timeout, nullptr);
}

Result<RelayConnection> relay_connect(std::string_view url, milliseconds timeout, const std::function<bool()>& cancel) {
  try {
    bool dbg = relay_debug_on();
    auto start = RelayClock::now();
    TW_TRY(Target t, parse_relay_url(url));
    bool tls = t.scheme == "wss";
    TW_TRY(Resolved r, resolve(t, timeout, cancel));
    std::string last;
    std::size_t tried = 0;
    for (const auto& ep : r.endpoints) {
      // At the fifth address `tried` is 4 and the loop ends. `cancel` is asked from the second
      // address on; a cancel inside connect_one looks like a time-out there, and this check is
      // what stops further attempts.
      if (tried++ == 4 || (cancel && tried > 1 && cancel())) break;
      bool fatal = false;
      Result<std::unique_ptr<RelayConnection::Impl>> one = err("");
      if (tls) {
        TW_TRY(auto ctx, make_tls_context(t));
        one = connect_one(std::make_unique<TlsSession>(std::move(ctx)), t, ep, url, timeout, dbg, start, fatal,
                          cancel);
      } else {
        one = connect_one(std::make_unique<PlainSession>(), t, ep, url, timeout, dbg, start, fatal, cancel);
      }
      if (one) return RelayConnection(std::move(*one));
      if (fatal) return Error{std::move(one).error()};
      last = std::move(one).error();
    }
    // Never blank for want of an attempt: resolve returns at least one endpoint and the first is
    // always tried.
    return Error{last};
  } catch (const std::exception& e) {
    return errf("WebSocket {}: {}", hide_url_userinfo(url), e.what());
  }
}

Status send_json(RelayConnection& c, const Json& message) {
  auto& s = c.impl();
  std::string text;
  try {
    text = dump_compact(message);
  } catch (const std::exception& e) {
    return err(e.what());
  }
  if (s.closed) return errf("отправка: {}", net_error_text(make_error_code(asio::error::not_connected)));
  bool done = false;
  beast::error_code ec;
  s.start_write_text(text, done, ec);
  // A write cut off midway leaves the stream unusable and its handler tied to the locals here, so
  // a time-out closes the connection. A write that fails by itself leaves it open, and the cause
  // may then be found by relay_failed_read.
  if (!s.wait(done, RelayClock::now() + s.timeout)) {
    s.shutdown();
    return errf("отправка: {}", timed_out_text());
  }
  if (ec) return errf("отправка: {}", net_error_text(ec));
  return ok_status();
}

namespace {

// Loops until a text message, a failure, the deadline or, with `or_woken`, a wake-up. An empty
// optional means nothing arrived in time and leaves the read running or its result stored for the
// next call.
Result<std::optional<std::string>> read_text(RelayConnection& c, RelayClock::time_point deadline, bool eof_is_close,
                                             bool or_woken, bool* eof = nullptr) {
  auto& s = c.impl();
  for (;;) {
    if (or_woken && s.woken) return std::optional<std::string>();
    // Tested before the stored result, so a deadline already past gives none even when a message
    // is waiting; that message is kept.
    if (RelayClock::now() >= deadline) return std::optional<std::string>();
    // After a shutdown no new read may start, but the outcome of one that ended before or during
    // it is still reported first.
    if (s.closed && !s.read_done) return errf("чтение: {}", net_error_text(make_error_code(asio::error::not_connected)));
    if (!s.read_pending && !s.read_done) s.start_read();
    if (!s.wait(s.read_done, deadline, or_woken)) return std::optional<std::string>();
    // Marks the result as taken; without this the next call would see the same message or failure
    // again.
    s.read_done = false;
    if (s.read_ec) {
      beast::error_code ec = s.read_ec;
      if (is_read_timeout(ec)) continue;
      if (ec == websocket::error::closed) return err("релей закрыл соединение");
      // A TLS peer that drops the connection without its closing alert shows up as
      // stream_truncated, so both codes count as the end of the stream.
      if (eof) *eof = ec == asio::error::eof || ec == ssl::error::stream_truncated;
      if (eof_is_close && (ec == asio::error::eof || ec == ssl::error::stream_truncated))
        return err("релей закрыл соединение");
      return errf("чтение: {}", net_error_text(ec));
    }
    if (!s.got_text()) {
      // Reads append to `buf`, so a skipped binary message has to be removed or it would become
      // the start of the next text.
      s.buf.consume(s.buf.size());
      continue;
    }
    std::string text = beast::buffers_to_string(s.buf.data());
    s.buf.consume(s.buf.size());
    return std::optional<std::string>(std::move(text));
  }
}

}  // namespace

Result<std::optional<std::string>> read_relay_text(RelayConnection& c, RelayClock::time_point deadline,
                                                   bool eof_is_close) {
  return read_text(c, deadline, eof_is_close, false);
}

Result<std::optional<std::string>> read_relay_text_or_wake(RelayConnection& c, RelayClock::time_point deadline,
                                                           bool eof_is_close, bool* eof) {
  if (eof) *eof = false;
  auto r = read_text(c, deadline, eof_is_close, true, eof);
  // Cleared on return, not on entry, so a wake whose handler ran during a send still ends the next
  // read at once.
  c.impl().woken = false;
  return r;
}

std::optional<std::string> relay_failed_read(RelayConnection& c, bool* eof) {
  auto& s = c.impl();
  // A read that already ended in a failure is read out (no waiting: it is done).
  if (!s.read_done || !s.read_ec || is_read_timeout(s.read_ec)) return std::nullopt;
  auto r = read_text(c, RelayClock::time_point::max(), false, false, eof);
  if (r) return std::nullopt;
  return std::move(r).error();
}

void relay_wake(RelayConnection& c) {
  auto* s = &c.impl();
  // post may be called from another thread and interrupts a sleeping wait. The flag itself changes
  // on the thread pumping the context, so it needs no lock. The handler holds the Impl, not `c`,
  // so moving the connection does not disturb it.
  asio::post(s->ioc, [s] { s->woken = true; });
}

Status send_ping(RelayConnection& c) {
  auto& s = c.impl();
  if (s.closed) return errf("ping: {}", net_error_text(make_error_code(asio::error::not_connected)));
  bool done = false;
  beast::error_code ec;
  s.start_ping(done, ec);
  // Success means the ping was written, not answered; the pong is handled inside a later read.
  if (!s.wait(done, RelayClock::now() + s.timeout)) {
    s.shutdown();
    return errf("ping: {}", timed_out_text());
  }
  if (ec) return errf("ping: {}", net_error_text(ec));
  return ok_status();
}

void relay_close(RelayConnection& c) {
  auto& s = c.impl();
  if (s.closed) return;
  // A client close frame without a status code: FIN + close opcode, masked, empty payload.
  std::array<unsigned char, 6> frame{0x88, 0x80, 0, 0, 0, 0};
  std::random_device rd;
  // Bytes 2 to 5 are the masking key that client frames must carry; with an empty payload there is
  // nothing to mask.
  for (int i = 2; i < 6; ++i) frame[i] = static_cast<unsigned char>(rd());
  bool done = false;
  beast::error_code ec;
  s.start_raw_write(asio::buffer(frame), done, ec);
  // The result is ignored: at most 1 s is spent on the frame (300 ms if that is the timeout), then
  // shutdown closes the socket and ends the handler's use of `frame`.
  s.wait(done, RelayClock::now() + std::min(s.timeout, milliseconds(1000)));
  s.shutdown();
}

namespace {

constexpr std::size_t kInfoBodyMax = 64u << 10;

// One HTTP GET of the relay's address with "Accept: application/nostr+json" on a connection of
// its own to the same endpoint, every step a handler on the relay connection's context, the
// whole within a timer. The result wakes the reader.
template <bool Tls>
struct InfoFetchOf final : InfoFetch {
  using Stream = std::conditional_t<Tls, ssl::stream<tcp::socket>, tcp::socket>;
  std::unique_ptr<ssl::context> ctx;
  std::optional<Stream> stream;
  asio::steady_timer timer;
  beast::flat_buffer buf;
  beast::http::request<beast::http::empty_body> req;
  beast::http::response_parser<beast::http::string_body> parser;
  // Refers to Impl::woken, so the end of the fetch stops a waiting read just as relay_wake does.
  bool& woken;
  Target t;

  InfoFetchOf(asio::io_context& ioc, bool& w, const Target& target, std::unique_ptr<ssl::context> c)
      : ctx(std::move(c)), timer(ioc), woken(w), t(target) {
    if constexpr (Tls) stream.emplace(ioc, *ctx);
    else stream.emplace(ioc);
    // A body above 64u << 10, or 65536 bytes, fails the read, and the document then counts as
    // absent.
    parser.body_limit(kInfoBodyMax);
  }
  tcp::socket& lowest() {
    if constexpr (Tls) return stream->next_layer();
    else return *stream;
  }
  void close() override {
    timer.cancel();
    beast::error_code ignored;
    lowest().close(ignored);
  }
  void finish(bool got) {
    // The timer and the socket steps can both end the fetch, and close() makes aborted handlers
    // call in again; the first call decides the outcome.
    if (done) return;
    done = true;
    if (got && parser.is_done() && parser.get().result_int() == 200) body = parser.get().body();
    close();
    woken = true;
  }
  void start(const tcp::endpoint& ep, milliseconds timeout) {
    timer.expires_after(timeout);
    // One timer covers connect, TLS, request and answer together. Cancelling it gives the handler
    // an error code, which is ignored.
    timer.async_wait([this](beast::error_code ec) {
      if (!ec) finish(false);
    });
    lowest().async_connect(ep, [this](beast::error_code ec) {
      if (ec) return finish(false);
      if constexpr (Tls) {
        if (!prepare_tls_handle(stream->native_handle(), t)) return finish(false);
        stream->async_handshake(ssl::stream_base::client, [this](beast::error_code e) {
          if (e) return finish(false);
          write();
        });
      } else {
        write();
      }
    });
  }
  void write() {
    // The request is a member because the asynchronous write refers to it after this function
    // returns; 11 stands for HTTP/1.1.
    req = {beast::http::verb::get, t.target, 11};
    req.set(beast::http::field::host, t.host_header);
    req.set(beast::http::field::accept, "application/nostr+json");
    req.set(beast::http::field::connection, "close");
    beast::http::async_write(*stream, req, [this](beast::error_code ec, std::size_t) {
      if (ec) return finish(false);
      beast::http::async_read(*stream, buf, parser, [this](beast::error_code e, std::size_t) { finish(!e); });
    });
  }
};

}  // namespace

void relay_info_start(RelayConnection& c, milliseconds timeout) {
  auto& s = c.impl();
  // A fetch that exists, even a finished one, blocks another. If setup fails `info` stays null,
  // and relay_info_result then reports an empty document instead of one still on its way.
  if (s.info || s.closed || s.address.host.empty()) return;
  try {
    if (s.address.scheme == "wss") {
      auto ctx = make_tls_context(s.address);
      if (!ctx) return;
      auto f = std::make_unique<InfoFetchOf<true>>(s.ioc, s.woken, s.address, std::move(*ctx));
      f->start(s.endpoint, timeout);
      // The handlers started above hold the object's bare address, which moving the unique_ptr
      // does not change. Impl::shutdown closes the fetch and drains those handlers before it is
      // destroyed.
      s.info = std::move(f);
    } else {
      auto f = std::make_unique<InfoFetchOf<false>>(s.ioc, s.woken, s.address, nullptr);
      f->start(s.endpoint, timeout);
      s.info = std::move(f);
    }
  } catch (const std::exception&) {
    s.info.reset();
  }
}

std::optional<std::string> relay_info_result(RelayConnection& c) {
  auto& s = c.impl();
  if (!s.info) return std::string();
  // The fetch advances only while some call pumps the context, so asking repeatedly without
  // reading or sending would never see it finish.
  if (!s.info->done) return std::nullopt;
  return s.info->body;
}

}  // namespace tw
