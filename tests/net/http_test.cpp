/*
 * Sends requests through net::http_request to small servers on loopback and checks both what came
 * back and what went out. A handler lambda supplies each server's raw reply, while last_request
 * and hits show what reached it. Failures come back as error texts rather than exceptions, so
 * tests assert on the result before reading it. Proxy variables belong to the whole process, so
 * the tests that set them clear them again before their first assertion.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "net/http.hpp"
#include "../support/hanging_resolver.hpp"
#include "../support/loopback_socket.hpp"
#include "../support/tiny_http_server.hpp"

using namespace tw;
using namespace tw::test;
using namespace std::chrono_literals;


TEST(Http, PostSendsHeadersInOrderAndReadsReply) {
  TinyServer srv([](const std::string&) { return ok_reply("hello", "X-Thing: Yes\r\n"); });
  net::HttpRequest r;
  r.method = "POST";
  r.url = srv.url("/api/x");
  r.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}};
  r.body = R"({"a":1})";
  auto resp = net::http_request(r);
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "hello");
  // The server sends X-Thing and the lookup asks for x-thing, so header names must match without
  // regard to case.
  EXPECT_EQ(resp->header("x-thing").value_or(""), "Yes");
  std::string req = srv.last_request();
  EXPECT_TRUE(req.starts_with("POST /api/x HTTP/1.1\r\n")) << req;
  auto a = req.find("Authorization: Bearer k");
  auto c = req.find("Content-Type: application/json");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(c, std::string::npos);
  EXPECT_LT(a, c);
  EXPECT_TRUE(req.ends_with("\r\n\r\n{\"a\":1}"));
  // curl can add Expect: 100-continue to an upload by itself and then wait for the server's
  // go-ahead before sending the body.
  EXPECT_EQ(req.find("Expect:"), std::string::npos);
}

TEST(Http, BorrowedBodyIsSentInsteadOfTheOwnedOne) {
  // A body past curl's first-send size and an empty one (a PUT with Content-Length 0).
  TinyServer srv([](const std::string&) { return ok_reply("ok"); });
  std::string big(300000, '\0');
  // The pattern repeats every 251 bytes, which does not line up with power-of-two buffers, so a
  // lost, doubled or shifted chunk would show. It also contains zero bytes, so the body cannot
  // pass as a C string.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  for (const std::string* bytes : std::initializer_list<const std::string*>{&big, nullptr}) {
    net::HttpRequest r;
    r.method = "PUT";
    r.url = srv.url("/obj");
    r.body = "owned, never sent";
    // An empty view still counts as a body that was set: the request must carry Content-Length: 0
    // and not fall back to the owned text.
    r.borrowed_body = bytes ? std::string_view(*bytes) : std::string_view();
    auto resp = net::http_request(r);
    ASSERT_TRUE(resp) << resp.error();
    const std::string req = srv.last_request();
    const std::string sent = bytes ? *bytes : std::string();
    EXPECT_NE(req.find(fmt::format("Content-Length: {}\r\n", sent.size())), std::string::npos) << req.substr(0, 200);
    EXPECT_TRUE(req.ends_with("\r\n\r\n" + sent));
  }
}

TEST(Http, EnvironmentProxyIsNeverUsedImplicitly) {
  TinyServer srv([](const std::string&) { return ok_reply("direct"); });
  // Every proxy variable points at a port that refuses connections, so a client that obeyed any of
  // them for this request would fail instead of getting "direct".
  RefusedPort proxy;
  std::string dead = "http://127.0.0.1:" + std::to_string(proxy.port);
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    ::setenv(v, dead.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  net::HttpRequest r;
  r.url = srv.url();
  auto resp = net::http_request(r);
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    ::unsetenv(v);
  // Asserted only after the variables are cleared, because a failed ASSERT returns at once and
  // would leave them set for later tests.
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->body, "direct");
}

TEST(Http, ExplicitProxyGetsTheAbsoluteUrlEvenWithNoProxyEnv) {
  TinyServer proxy([](const std::string&) { return ok_reply("via-proxy"); });
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  net::HttpRequest r;
  // The target host is listed in no_proxy, which curl would normally obey by connecting directly.
  // Getting "via-proxy" shows that the explicit proxy wins.
  r.url = "http://127.0.0.1:9/target";
  r.proxy = proxy.url("");
  auto resp = net::http_request(r);
  ::unsetenv("no_proxy");
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->body, "via-proxy");
  EXPECT_TRUE(proxy.last_request().starts_with("GET http://127.0.0.1:9/target HTTP/1.1")) << proxy.last_request();
}

TEST(Http, ProxyAddressCheck) {
  EXPECT_TRUE(net::check_proxy_url("http://127.0.0.1:3128"));
  EXPECT_TRUE(net::check_proxy_url("socks5h://user:pw@proxy.example:1080"));
  auto bad = net::check_proxy_url("ftp://proxy.example:21");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unsupported proxy scheme `ftp`");
  // A supported scheme is not enough: the address also needs a host, and one with a space in it is
  // refused.
  EXPECT_FALSE(net::check_proxy_url("http://"));
  EXPECT_FALSE(net::check_proxy_url("http://exa mple:80"));
  EXPECT_FALSE(net::check_proxy_url(""));
}

TEST(Http, BodyCapFailsOrTruncates) {
  std::string big(100000, 'x');
  // The handler holds the body by reference, so the string is declared before the server and
  // outlives it.
  TinyServer srv([&](const std::string&) { return ok_reply(big); });
  net::HttpRequest r;
  r.url = srv.url();
  // The reply is 100 times the cap. By default that is an error; with truncate_body the same
  // request succeeds with the first 1000 bytes and the truncated flag set.
  r.max_body = 1000;
  auto fail = net::http_request(r);
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error(), "тело ответа больше 1000 байт");
  r.truncate_body = true;
  auto cut = net::http_request(r);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->body, std::string(1000, 'x'));
}

TEST(Http, TimeoutAndRefusedConnectionAreErrors) {
  TinyServer slow([](const std::string&) { return ok_reply("late"); }, kNoReply);
  net::HttpRequest r;
  r.url = slow.url();
  r.timeout = 300ms;
  auto t = net::http_request(r);
  ASSERT_FALSE(t);
  // The common failures read in Russian, the client's words after them.
  EXPECT_EQ(t.error().rfind("время ожидания истекло (Operation timed out", 0), 0u) << t.error();

  RefusedPort refusing;
  // The port differs from run to run, so only the start of the message is compared; rfind with
  // position 0 matches at the beginning alone.
  r.url = "http://127.0.0.1:" + std::to_string(refusing.port) + "/";
  auto refused = net::http_request(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("в соединении отказано (Failed to connect to 127.0.0.1 port ", 0), 0u)
      << refused.error();

  r.url = "http://store.absent.test/x";
  auto unknown = net::http_request(r);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "имя узла не найдено (Could not resolve host: store.absent.test)");
}

// Name resolution counts inside the connect time-out, and a resolver that never answers does
// not hold the request past it.
TEST(Http, UnansweredNameResolutionEndsAtTheConnectTimeOut) {
  // A destructor lets the hanging lookups go on every way out of the test, including the early
  // return of a failed ASSERT.
  struct Release {
    ~Release() { release_hanging_lookups(); }
  } release;
  for (const char* url : {"http://store.hang.test/x", "https://store.hang.test:8443/x"}) {
    net::HttpRequest r;
    r.url = url;
    r.timeout = 30s;
    // The overall limit is 30 s, so ending within 6 s shows that the 1.5 s connect limit stopped
    // the request. The gap between 1.5 and 6 leaves room for a slow machine.
    r.connect_timeout = 1500ms;
    auto start = std::chrono::steady_clock::now();
    auto resp = net::http_request(r);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(resp) << url;
    EXPECT_EQ(resp.error().rfind("время ожидания истекло (Resolving timed out", 0), 0u) << resp.error();
    EXPECT_LT(took, 6s) << url;
  }
}

TEST(Http, RedirectsOnlyWhenAskedAndRangeHeader) {
  TinyServer target([](const std::string&) { return ok_reply("moved-here"); });
  std::string loc = target.url("/final");
  TinyServer redir([&](const std::string&) {
    return "HTTP/1.1 302 Found\r\nLocation: " + loc + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  });
  net::HttpRequest r;
  r.url = redir.url();
  auto no = net::http_request(r);
  ASSERT_TRUE(no) << no.error();
  EXPECT_EQ(no->status, 302);
  // No hits on the target means that the redirect was handed back to the caller and not followed.
  EXPECT_EQ(target.hits(), 0);
  r.follow_redirects = true;
  // Both ends are inclusive, so 10 to 19 asks for ten bytes. The header has to survive the
  // redirect, as it is looked for in the request that reached the target.
  r.range = net::ByteRange{10, 19};
  auto yes = net::http_request(r);
  ASSERT_TRUE(yes) << yes.error();
  EXPECT_EQ(yes->status, 200);
  EXPECT_EQ(yes->body, "moved-here");
  EXPECT_NE(target.last_request().find("Range: bytes=10-19"), std::string::npos);
}

TEST(Http, OnlyHttpSchemes) {
  net::HttpRequest r;
  // libcurl can also read local files through file URLs, so the client has to limit the schemes
  // itself.
  r.url = "file:///etc/passwd";
  EXPECT_FALSE(net::http_request(r));
}
