// Ports for the command tables: one that refuses (tw::test::RefusedPort), and one that counts who
// connects.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "../support/loopback_socket.hpp"

namespace twtest {

// Listens on 127.0.0.1 and counts each connection, closing it at once. `count` first connects
// itself and waits for that connection to be closed: connections are taken in order, so every
// one made before the call is counted.
class ConnectionCounter {
 public:
  ConnectionCounter() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no listening port");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) {
          if (stopping_) return;
          continue;
        }
        ++count_;
        close(c);
      }
    });
  }
  ~ConnectionCounter() {
    stopping_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  ConnectionCounter(const ConnectionCounter&) = delete;
  ConnectionCounter& operator=(const ConnectionCounter&) = delete;

  int port() const { return port_; }
  int count() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("no self-connect");
    char b;
    while (recv(fd, &b, 1, 0) > 0) {
    }
    close(fd);
    return count_ - ++own_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> count_{0};
  int own_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace twtest
