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

#include "net/http.hpp"

using namespace tw;
using namespace std::chrono_literals;

namespace {

// One-shot-per-connection HTTP server on 127.0.0.1 that answers with a canned reply.
class TinyServer {
 public:
  using Reply = std::function<std::string(const std::string& request)>;
  explicit TinyServer(Reply reply, std::chrono::milliseconds delay = 0ms) : reply_(std::move(reply)), delay_(delay) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { loop(); });
  }
  ~TinyServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    th_.join();
  }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  std::string last_request() const {
    std::lock_guard<std::mutex> g(mu_);
    return last_;
  }
  int hits() const { return hits_; }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      std::size_t need = std::string::npos;
      while (true) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
        auto hdr_end = req.find("\r\n\r\n");
        if (hdr_end != std::string::npos && need == std::string::npos) {
          std::size_t cl = 0;
          auto p = req.find("Content-Length: ");
          if (p != std::string::npos && p < hdr_end) cl = std::stoul(req.substr(p + 16));
          need = hdr_end + 4 + cl;
        }
        if (need != std::string::npos && req.size() >= need) break;
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        last_ = req;
      }
      ++hits_;
      std::this_thread::sleep_for(delay_);
      std::string out = reply_(req);
      std::size_t off = 0;
      while (off < out.size()) {
        ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }
  Reply reply_;
  std::chrono::milliseconds delay_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> hits_{0};
  mutable std::mutex mu_;
  std::string last_;
  std::thread th_;
};

std::string ok_reply(const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra +
         "\r\n" + body;
}

// A port with nothing listening.
int dead_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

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
  EXPECT_EQ(resp->header("x-thing").value_or(""), "Yes");
  std::string req = srv.last_request();
  EXPECT_TRUE(req.starts_with("POST /api/x HTTP/1.1\r\n")) << req;
  auto a = req.find("Authorization: Bearer k");
  auto c = req.find("Content-Type: application/json");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(c, std::string::npos);
  EXPECT_LT(a, c);
  EXPECT_TRUE(req.ends_with("\r\n\r\n{\"a\":1}"));
  EXPECT_EQ(req.find("Expect:"), std::string::npos);
}

TEST(Http, EnvironmentProxyIsNeverUsedImplicitly) {
  TinyServer srv([](const std::string&) { return ok_reply("direct"); });
  std::string dead = "http://127.0.0.1:" + std::to_string(dead_port());
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    ::setenv(v, dead.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  net::HttpRequest r;
  r.url = srv.url();
  auto resp = net::http_request(r);
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    ::unsetenv(v);
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->body, "direct");
}

TEST(Http, ExplicitProxyGetsTheAbsoluteUrlEvenWithNoProxyEnv) {
  TinyServer proxy([](const std::string&) { return ok_reply("via-proxy"); });
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  net::HttpRequest r;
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
  EXPECT_FALSE(net::check_proxy_url("http://"));
  EXPECT_FALSE(net::check_proxy_url("http://exa mple:80"));
  EXPECT_FALSE(net::check_proxy_url(""));
}

TEST(Http, BodyCapFailsOrTruncates) {
  std::string big(100000, 'x');
  TinyServer srv([&](const std::string&) { return ok_reply(big); });
  net::HttpRequest r;
  r.url = srv.url();
  r.max_body = 1000;
  auto fail = net::http_request(r);
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error(), "response body larger than 1000 bytes");
  r.truncate_body = true;
  auto cut = net::http_request(r);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->body, std::string(1000, 'x'));
}

TEST(Http, TimeoutAndRefusedConnectionAreErrors) {
  TinyServer slow([](const std::string&) { return ok_reply("late"); }, 1500ms);
  net::HttpRequest r;
  r.url = slow.url();
  r.timeout = 300ms;
  auto t = net::http_request(r);
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().find("timed out"), std::string::npos) << t.error();

  r.url = "http://127.0.0.1:" + std::to_string(dead_port()) + "/";
  auto refused = net::http_request(r);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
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
  EXPECT_EQ(target.hits(), 0);
  r.follow_redirects = true;
  r.range = net::ByteRange{10, 19};
  auto yes = net::http_request(r);
  ASSERT_TRUE(yes) << yes.error();
  EXPECT_EQ(yes->status, 200);
  EXPECT_EQ(yes->body, "moved-here");
  EXPECT_NE(target.last_request().find("Range: bytes=10-19"), std::string::npos);
}

TEST(Http, OnlyHttpSchemes) {
  net::HttpRequest r;
  r.url = "file:///etc/passwd";
  EXPECT_FALSE(net::http_request(r));
}
