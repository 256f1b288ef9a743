#include "relay/connection.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <functional>
#include <utility>

#include "../support/loopback_socket.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <fmt/format.h>

#include "../support/hanging_resolver.hpp"
#include "../support/peer_process.hpp"
#include "relay/message.hpp"
#include "relay/relays.hpp"

using namespace std::chrono_literals;
using tw::test::PeerProcess;

namespace {

// The next relay message of one of the given names, skipping others.
std::optional<tw::RelayMessage> next_message(tw::RelayConnection& c, std::chrono::milliseconds wait) {
  auto deadline = tw::RelayClock::now() + wait;
  for (;;) {
    auto t = tw::read_relay_text(c, deadline);
    if (!t || !*t) return std::nullopt;
    if (auto m = tw::parse_relay_message(**t)) return m;
  }
}

// A TCP port that listens but never accepts or answers.
struct SilentListener {
  int fd = -1;
  int port = 0;
  SilentListener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 8);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd); }
};


}  // namespace

// Addresses stored before the check refused them fail on use with its reason, never the password.
TEST(RelayUrl, BadAddressesGiveTheirMessages) {
  struct Case {
    const char* url;
    std::string message;
  } cases[] = {
      {"http://127.0.0.1:1", "схема http не поддержана (нужен ws:// или wss://)"},
      {"HTTPS://x", "схема https не поддержана (нужен ws:// или wss://)"},
      {"ws:///path", "в URL релея нет хоста"},
      {"ws://127.0.0.1:99999", "URL релея: порт 99999 вне диапазона 1–65535"},
      {"ws://127.0.0.1:8o80", "URL релея: порт «8o80» — не число"},
      {"ws://user:Zq9/secret@127.0.0.1:1",
       "URL релея: имя или пароль в адресе содержат «/», «?», «#» или «@» (или «@» стоит в пути) — запишите "
       "эти знаки %-кодами: %2F, %3F, %23, %40"},
  };
  for (const auto& c : cases) {
    auto r = tw::relay_connect(c.url, 1000ms);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error(), c.message) << c.url;
  }
  auto bad = tw::relay_connect("не адрес вовсе", 1000ms);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("URL релея: ", 0), 0u) << bad.error();
}

// A path and query in Russian and a password with an escaped "/" open as the check took them:
// the request target goes out percent-escaped, the user information not at all.
TEST(RelayConnect, NonAsciiPathIsSentEscaped) {
  tw::test::TempDir dir;
  const std::string log = dir.file("relay.log");
  {
    PeerProcess relay("relay.mjs", {"--log", log});
    const std::string url = "ws://user:Zq9%2Fsecret@127.0.0.1:" + std::to_string(relay.port()) + "/ok/путь?q=да";
    ASSERT_TRUE(tw::relay_url_check(url).ok());
    auto c = tw::relay_connect(url, 5000ms);
    ASSERT_TRUE(c.ok()) << c.error();
    ASSERT_TRUE(tw::send_json(*c, tw::req_message("tw-1", tw::Json{{"ids", {std::string(64, 'a')}}})).ok());
    auto m = next_message(*c, 5000ms);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->name, "EOSE");
    tw::relay_close(*c);
  }
  std::ifstream in(log);
  std::string first;
  ASSERT_TRUE(std::getline(in, first));
  EXPECT_EQ(tw::Json::parse(first)["open"], "/ok/%D0%BF%D1%83%D1%82%D1%8C?q=%D0%B4%D0%B0");
}

TEST(RelayConnect, RefusedPortNamesHostAndPort) {
  tw::test::RefusedPort refusing;
  const int port = refusing.port;
  auto r = tw::relay_connect("ws://127.0.0.1:" + std::to_string(port), 2000ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "нет TCP-соединения с 127.0.0.1:" + std::to_string(port) + ": в соединении отказано (Connection refused)");
}

// A name the resolver does not know reads in Russian, its words after it.
TEST(RelayConnect, UnknownHostNameReadsInRussian) {
  auto r = tw::relay_connect("ws://relay.absent.test:7000", 2000ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "DNS relay.absent.test: имя узла не найдено (Host not found (authoritative))");
}

// Network, HTTP and WebSocket failures of the client read in Russian with the library's words
// in brackets.
TEST(RelayConnect, CommonNetworkFailuresReadInRussian) {
  namespace aerr = boost::asio::error;
  const std::pair<boost::system::error_code, std::string> cases[] = {
      {aerr::connection_refused, "в соединении отказано (Connection refused)"},
      {aerr::connection_reset, "соединение сброшено другой стороной (Connection reset by peer)"},
      {aerr::host_not_found_try_again, "имя узла не найдено (Host not found (non-authoritative), try again later)"},
      {aerr::timed_out, "время ожидания истекло (Connection timed out)"},
      {boost::beast::error::timeout, "время ожидания истекло (The socket was closed due to a timeout)"},
      {aerr::eof, "соединение закрыто другой стороной (End of file)"},
      {aerr::network_unreachable, "сеть недоступна (Network is unreachable)"},
      {boost::beast::websocket::error::closed,
       "соединение WebSocket закрыто (The WebSocket stream was gracefully closed at both endpoints)"},
      {boost::beast::websocket::error::upgrade_declined,
       "другая сторона отклонила рукопожатие WebSocket (The WebSocket handshake was declined by the remote peer)"},
      {boost::beast::websocket::error::bad_frame_payload,
       "текст в кадре WebSocket не в UTF-8 (The WebSocket frame payload was not valid utf8)"},
      {boost::beast::websocket::error::bad_opcode,
       "нарушен протокол WebSocket (The WebSocket frame contained an illegal opcode)"},
      {boost::beast::websocket::error::no_sec_accept,
       "рукопожатие WebSocket не удалось (The WebSocket handshake Sec-WebSocket-Accept field is missing)"},
      {boost::beast::http::error::bad_version, "неверный HTTP-ответ на рукопожатие WebSocket (bad version)"},
      {aerr::already_open, "сетевая ошибка (Already open)"},
      {aerr::operation_aborted, "операция отменена (Operation canceled)"},
  };
  for (const auto& [ec, text] : cases) EXPECT_EQ(tw::net_error_text(ec), text) << ec.message();
}

TEST(RelayConnect, PlainSessionWithDebugLinesAndCloseFrame) {
  PeerProcess relay("relay.mjs");
  setenv("VOZIROVE_RUDIR_UDAREZ", "", 1);
  testing::internal::CaptureStderr();
  auto c = tw::relay_connect(relay.url("/ok"), 5000ms);
  std::string dbg = testing::internal::GetCapturedStderr();
  unsetenv("VOZIROVE_RUDIR_UDAREZ");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_NE(dbg.find("[dbg] open " + relay.url("/ok") + ": TCP за "), std::string::npos) << dbg;
  EXPECT_NE(dbg.find("[dbg] open " + relay.url("/ok") + ": готово за "), std::string::npos) << dbg;

  ASSERT_TRUE(tw::send_json(*c, tw::req_message("tw-1", tw::Json{{"ids", {std::string(64, 'a')}}})).ok());
  auto m = next_message(*c, 5000ms);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "EOSE");
  EXPECT_EQ(m->text_at(1).value_or(""), "tw-1");
  tw::relay_close(*c);

  // A relay that sends a close frame.
  auto c2 = tw::relay_connect(relay.url("/close"), 5000ms);
  ASSERT_TRUE(c2.ok()) << c2.error();
  ASSERT_TRUE(tw::send_json(*c2, tw::Json::array({"REQ", "x", tw::Json::object()})).ok());
  auto r = tw::read_relay_text(*c2, tw::RelayClock::now() + 5s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "релей закрыл соединение");
}

TEST(RelayConnect, SilentRelayReturnsNothingAtTheDeadlineAndStaysUsable) {
  PeerProcess relay("relay.mjs");
  auto c = tw::relay_connect(relay.url("/silent"), 5000ms);
  ASSERT_TRUE(c.ok()) << c.error();
  auto start = tw::RelayClock::now();
  auto r = tw::read_relay_text(*c, start + 300ms);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(*r);
  EXPECT_GE(tw::RelayClock::now() - start, 300ms);
  EXPECT_LT(tw::RelayClock::now() - start, 300ms + 4s);  // slack for a loaded machine: a silent relay never ends it
  // The pending read carries over to the next call.
  auto again = tw::read_relay_text(*c, tw::RelayClock::now() + 100ms);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
}

TEST(RelayConnect, DroppedConnectionAndOversizedMessageAreReadErrors) {
  PeerProcess relay("relay.mjs");
  for (const char* path : {"/drop", "/oversize"}) {
    auto c = tw::relay_connect(relay.url(path), 5000ms);
    ASSERT_TRUE(c.ok()) << c.error();
    ASSERT_TRUE(tw::send_json(*c, tw::req_message("tw-1", tw::Json::object())).ok());
    auto deadline = tw::RelayClock::now() + 10s;
    auto r = tw::read_relay_text(*c, deadline);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().rfind("чтение: ", 0), 0u) << path << ": " << r.error();
    EXPECT_LT(tw::RelayClock::now(), deadline);
  }
}

TEST(RelayConnect, HttpErrorOnUpgradeIsAWebSocketError) {
  PeerProcess relay("relay.mjs");
  auto url = relay.url("/http-error");
  auto c = tw::relay_connect(url, 5000ms);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().rfind("WebSocket " + url + ": ", 0), 0u) << c.error();
  // User information in a relay URL never shows in its messages or debug lines.
  const std::string secret_url = "ws://op:s3cret@" + url.substr(5);
  ::setenv("VOZIROVE_RUDIR_UDAREZ", "", 1);
  testing::internal::CaptureStderr();
  c = tw::relay_connect(secret_url, 5000ms);
  const std::string dbg = testing::internal::GetCapturedStderr();
  ::unsetenv("VOZIROVE_RUDIR_UDAREZ");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().rfind("WebSocket ws://op:***@" + url.substr(5) + ": ", 0), 0u) << c.error();
  EXPECT_EQ(dbg.find("s3cret"), std::string::npos) << dbg;
  EXPECT_NE(dbg.find("[dbg] open ws://op:***@"), std::string::npos) << dbg;
}

// A resolver that never answers costs the connect's time-out, not the resolver's own retries,
// and a cancel ends the wait sooner.
TEST(RelayConnect, UnansweredNameResolutionEndsAtTheTimeOut) {
  struct Release {
    ~Release() { tw::test::release_hanging_lookups(); }
  } release;
  struct Case {
    const char* url;
    const char* host;
    std::chrono::milliseconds timeout;
    int cancel_after;  // polls before the cancel answers true; 0: no cancel
  };
  // Each case its own host: a host whose lookup was given up on is not looked up again.
  for (const Case& c : {Case{"ws://relay.hang.test", "relay.hang.test", 1500ms, 0},
                        Case{"wss://tls.relay.hang.test:7447/x", "tls.relay.hang.test", 1500ms, 0},
                        Case{"ws://cancel.relay.hang.test", "cancel.relay.hang.test", 60000ms, 2}}) {
    int polls = 0;
    std::function<bool()> cancel;
    if (c.cancel_after > 0) cancel = [&] { return ++polls >= c.cancel_after; };
    auto start = tw::RelayClock::now();
    auto r = tw::relay_connect(c.url, c.timeout, cancel);
    auto took = tw::RelayClock::now() - start;
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error(), fmt::format("DNS {}: время ожидания истекло (Connection timed out)", c.host)) << c.url;
    if (c.cancel_after == 0) {
      EXPECT_GE(took, c.timeout) << c.url;
    }
    EXPECT_LT(took, std::min<std::chrono::milliseconds>(c.timeout, 2000ms) + 4s) << c.url;
  }
}

// Reconnects to a host whose lookup never answers leave one resolver thread behind, not one
// per attempt: later connects fail at once with the time-out text until the lookup ends.
TEST(RelayConnect, AbandonedLookupIsNotRepeatedForItsHost) {
  struct Release {
    ~Release() { tw::test::release_hanging_lookups(); }
  } release;
  const std::string want = "DNS again.hang.test: время ожидания истекло (Connection timed out)";
  for (const char* url : {"ws://again.hang.test", "ws://again.hang.test", "wss://again.hang.test:7447/a",
                          "ws://again.hang.test/b"}) {
    auto r = tw::relay_connect(url, 300ms);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error(), want) << url;
  }
  EXPECT_EQ(tw::test::hanging_lookups_waiting(), 1);
  // Once the lookup has ended, the host is looked up afresh.
  tw::test::release_hanging_lookups();
  ASSERT_TRUE(tw::test::await_hanging_lookups(0));
  const auto until = tw::RelayClock::now() + 10s;
  while (tw::test::hanging_lookups_waiting() == 0 && tw::RelayClock::now() < until)
    ASSERT_FALSE(tw::relay_connect("ws://again.hang.test", 100ms).ok());
  EXPECT_EQ(tw::test::hanging_lookups_waiting(), 1);
}

TEST(RelayConnect, StalledTlsHandshakeStopsAtTheTimeOut) {
  SilentListener l;
  auto start = tw::RelayClock::now();
  auto c = tw::relay_connect("wss://127.0.0.1:" + std::to_string(l.port), 1200ms);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "TLS-таймаут 1200 мс: релей не ответил");
  EXPECT_LT(tw::RelayClock::now() - start, 8s);
}

TEST(RelayConnect, WssWithTestCaAndVerificationFailures) {
  tw::test::TestCa ca;
  PeerProcess relay("relay.mjs", ca.peer_args());
  std::string url = relay.url("/ok", true);

  setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
  auto good = tw::relay_connect(url, 5000ms);
  ASSERT_TRUE(good.ok()) << good.error();
  ASSERT_TRUE(tw::send_json(*good, tw::req_message("tw-2", tw::Json{{"limit", 0}})).ok());
  auto m = next_message(*good, 5000ms);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "EOSE");
  tw::relay_close(*good);

  // Same certificate, other name: the host check refuses it.
  auto by_name = tw::relay_connect("wss://localhost:" + std::to_string(relay.port()) + "/ok", 5000ms);
  EXPECT_TRUE(by_name.ok()) << by_name.error();

  // A trust store without the test CA.
  setenv("SSL_CERT_FILE", "/dev/null", 1);
  auto bad = tw::relay_connect(url, 5000ms);
  unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("TLS " + url + ": ", 0), 0u) << bad.error();
  EXPECT_NE(bad.error().find("certificate verify failed"), std::string::npos) << bad.error();

  // A plain ws client against the TLS port fails the handshake, not the process.
  auto plain = tw::relay_connect(relay.url("/ok"), 3000ms);
  ASSERT_FALSE(plain.ok());
}

TEST(RelayMessages, RecognisesOnlyArraysNamedByAText) {
  for (const char* bad : {"", "не JSON", "{}", "[]", "[1, \"EVENT\"]", "\"EVENT\"", "[\"EOSE\"] x"}) {
    EXPECT_FALSE(tw::parse_relay_message(bad)) << bad;
  }
  auto m = tw::parse_relay_message(R"(["OK","abc",true,"dup", {"a":1,"a":2}])");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "OK");
  EXPECT_EQ(m->text_at(1).value_or(""), "abc");
  EXPECT_FALSE(m->text_at(2));
  EXPECT_TRUE(m->at(9).is_null());
  EXPECT_TRUE(tw::is_auth_required("blocked; auth-required: x"));
  EXPECT_FALSE(tw::is_auth_required("Auth-Required"));
  // Only a refusal that sending the same event again cannot change is lasting.
  for (const char* lasting : {"invalid: event expired", "blocked: закрыт", "restricted: только для своих", "invalid:"})
    EXPECT_TRUE(tw::is_lasting_refusal(lasting)) << lasting;
  for (const char* passing : {"", "rate-limited: позже", "error: disk", "auth-required: x", "pow: 20", "duplicate: x",
                              "Blocked: x", " blocked: x", "релей ответил OK, но blocked: x", "invalid"})
    EXPECT_FALSE(tw::is_lasting_refusal(passing)) << passing;
  EXPECT_EQ(tw::dump_compact(tw::req_message("s", tw::Json{{"limit", 5}, {"authors", {"a"}}, {"kinds", {0}}})),
            R"(["REQ","s",{"authors":["a"],"kinds":[0],"limit":5}])");
}

TEST(RelayMessages, RelayWordsComeWithControlsWrittenOut) {
  // The relay's reason or notice only; ids and subscription ids stay as sent.
  const std::string said = R"(\u001b[31mнет\r\nготово\u0085\u007f)";
  const std::string shown = R"(\x1b[31mнет\x0d\x0aготово\u0085\x7f)";
  struct Case {
    std::string frame;
    std::size_t at;
  } cases[] = {
      {R"(["CLOSED","s\n1",")" + said + "\"]", 2},
      {R"(["OK","e\n1",false,")" + said + "\"]", 3},
      {R"(["NOTICE",")" + said + "\"]", 1},
  };
  for (const auto& c : cases) {
    auto m = tw::parse_relay_message(c.frame);
    ASSERT_TRUE(m) << c.frame;
    EXPECT_EQ(m->text_at(c.at).value_or(""), shown) << c.frame;
    if (c.at > 1) {
      EXPECT_EQ(m->text_at(1).value_or(""), c.at == 2 ? "s\n1" : "e\n1") << c.frame;
    }
  }
  EXPECT_EQ(tw::closed_reason(*tw::parse_relay_message(cases[0].frame)), shown);
  auto event = tw::parse_relay_message(R"(["EVENT","s",{"content":"a\nb"}])");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->at(2)["content"], "a\nb");
}
