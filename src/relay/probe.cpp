#include "relay/probe.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "relay/address.hpp"

namespace tw {
namespace {

using Clock = std::chrono::steady_clock;

struct Address {
  int family = 0;
  int protocol = 0;
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// getaddrinfo with the given flags; false when it fails.
bool lookup(const std::string& host, uint16_t port, int flags, std::vector<Address>& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0) return false;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address x;
    x.family = a->ai_family;
    x.protocol = a->ai_protocol;
    std::memcpy(&x.addr, a->ai_addr, a->ai_addrlen);
    x.len = a->ai_addrlen;
    out.push_back(x);
  }
  freeaddrinfo(res);
  return !out.empty();
}

// The system resolver has no deadline of its own: a name runs on a helper thread that is
// left behind (its answer dropped) when the deadline passes first.
std::optional<std::vector<Address>> resolve(const std::string& host, uint16_t port,
                                            std::chrono::milliseconds timeout) {
  std::vector<Address> direct;
  if (lookup(host, port, AI_NUMERICHOST, direct)) return direct;

  struct Job {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
    std::vector<Address> addrs;
  };
  auto job = std::make_shared<Job>();
  try {
    std::thread([job, host, port] {
      std::vector<Address> found;
      const bool ok = lookup(host, port, 0, found);
      std::lock_guard lk(job->m);
      job->ok = ok;
      job->addrs = std::move(found);
      job->done = true;
      job->cv.notify_all();
    }).detach();
  } catch (...) {
    return std::nullopt;
  }
  std::unique_lock lk(job->m);
  if (!job->cv.wait_for(lk, timeout, [&] { return job->done; }) || !job->ok) return std::nullopt;
  return std::move(job->addrs);
}

// One plain TCP connect, given up at the deadline; the socket is closed at once.
bool connect_once(const Address& a, std::chrono::milliseconds timeout) {
  int fd = ::socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, a.protocol);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left < 0) left = 0;
      pollfd p{fd, POLLOUT, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc > 0) {
        int so = 0;
        socklen_t len = sizeof so;
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) == 0 && so == 0;
      }
      break;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

ProbeOutcome probe_tcp(const std::string& host, uint16_t port, const ProbeLimits& limits) {
  auto addrs = resolve(host, port, limits.resolve);
  if (!addrs) return {"offline", std::nullopt};
  const auto start = Clock::now();
  int tried = 0;
  for (const auto& a : *addrs) {
    if (tried++ >= limits.max_addresses) break;
    if (connect_once(a, limits.connect)) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      return {"online", static_cast<int64_t>(ms)};
    }
  }
  return {"offline", std::nullopt};
}

ProbeOutcome probe_relay(std::string_view url, const ProbeLimits& limits) {
  // The connector's reading: only the host goes to the resolver, never user information, a
  // path or a name in other scripts.
  auto a = read_relay_address(url);
  if (!a) return {"offline", std::nullopt};
  if (a->host.empty()) return {"unknown", std::nullopt};
  return probe_tcp(a->host, a->port, limits);
}

}  // namespace tw
