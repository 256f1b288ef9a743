// A TCP socket on 127.0.0.1 with a port the kernel chose: listening (connects succeed) or
// only bound (connects are refused). Closed in the destructor.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace tw::test {

struct LoopbackSocket {
  int fd = -1;
  uint16_t port = 0;
  explicit LoopbackSocket(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || (listening && ::listen(fd, 8) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(fd);
      throw std::runtime_error("loopback socket");
    }
    port = ntohs(a.sin_port);
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  ~LoopbackSocket() { ::close(fd); }
};

// A port that refuses every connection for as long as this is held: bound and never listening
// (Linux answers a connect with a reset), so no other program can take it meanwhile — unlike a
// port bound and closed again, which the next ephemeral bind may hand to a listening server.
struct RefusedPort : LoopbackSocket {
  RefusedPort() : LoopbackSocket(false) {}
};

}  // namespace tw::test
