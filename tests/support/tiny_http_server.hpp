// A small HTTP server on 127.0.0.1 for client tests: one connection at a time, each answered
// with a canned reply after an optional delay (cut short, unanswered, when the server stops);
// the last request is kept.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tw::test {

// A delay for a server that never answers while the test runs: the client's time-out ends the
// request, whatever the load.
inline constexpr std::chrono::milliseconds kNoReply = std::chrono::hours(24);

// One-shot-per-connection HTTP server on 127.0.0.1 that answers with a canned reply.
class TinyServer {
 public:
  using Reply = std::function<std::string(const std::string& request)>;
  // Binding and listening come before the thread starts, so a connect made right after
  // construction is queued until loop() accepts it.
  explicit TinyServer(Reply reply, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) : reply_(std::move(reply)), delay_(delay) {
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
    {
      // stop_ is atomic, yet it is set under wait_mu_ so that loop() cannot check it, miss the
      // notify and then sleep the full delay.
      std::lock_guard<std::mutex> g(wait_mu_);
      stop_ = true;
    }
    wake_.notify_all();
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
          // 16 is the length of "Content-Length: ". With the header end at 60 and a length of 5,
          // need becomes 60 + 4 + 5 = 69.
          if (p != std::string::npos && p < hdr_end) cl = std::stoul(req.substr(p + 16));
          need = hdr_end + 4 + cl;
        }
        // A client may hold its connection open for the reply, so waiting for end of stream here
        // could block both sides.
        if (need != std::string::npos && req.size() >= need) break;
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        last_ = req;
      }
      // Raised after last_ is stored and before the delay, so a test that sees the count can
      // already read the request.
      ++hits_;
      {
        std::unique_lock<std::mutex> l(wait_mu_);
        // True means the server is stopping; false means the delay ran out, at once when it is
        // zero.
        if (wake_.wait_for(l, delay_, [this] { return stop_.load(); })) {
          ::close(c);
          return;
        }
      }
      // Runs on the server thread with no lock held, so a reply function may call last_request().
      std::string out = reply_(req);
      std::size_t off = 0;
      while (off < out.size()) {
        // send may take only part of the data; MSG_NOSIGNAL turns a departed client into an error
        // instead of a SIGPIPE.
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
  std::mutex wait_mu_;
  std::condition_variable wake_;
  std::atomic<int> hits_{0};
  mutable std::mutex mu_;
  std::string last_;
  std::thread th_;
};

// Each header line in `extra` must end with CRLF, since the blank line that closes the headers
// follows it directly.
inline std::string ok_reply(const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra +
         "\r\n" + body;
}

}  // namespace tw::test
