// A system resolver that never answers for names ending in ".hang.test": getaddrinfo blocks
// until the test calls release_hanging_lookups() (or 60 s pass) and then fails with EAI_AGAIN.
// Names ending in ".absent.test" are not found (EAI_NONAME) at once; names given to
// resolve_to_loopback (resolver_names.hpp) are 127.0.0.1. Every other name goes to the real
// resolver. Every name asked is recorded (take_names_asked). It replaces getaddrinfo for the
// whole test program (asio's and libcurl's lookups alike), so include this header in one file only.
#pragma once
#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>

#include "resolver_names.hpp"

namespace tw::test {

struct HangingLookups {
  std::mutex m;
  std::condition_variable cv;
  uint64_t generation = 0;
  int waiting = 0;  // lookups blocked right now
  static HangingLookups& get() {
    static HangingLookups* h = new HangingLookups;  // never destroyed: blocked threads may outlive main
    return *h;
  }
};

// Lets every lookup blocked so far fail at once.
inline void release_hanging_lookups() {
  auto& h = HangingLookups::get();
  std::lock_guard lk(h.m);
  ++h.generation;
  h.cv.notify_all();
}

// How many lookups are blocked right now.
inline int hanging_lookups_waiting() {
  auto& h = HangingLookups::get();
  std::lock_guard lk(h.m);
  return h.waiting;
}

// Waits up to 10 s until `n` lookups are blocked.
inline bool await_hanging_lookups(int n) {
  auto& h = HangingLookups::get();
  std::unique_lock lk(h.m);
  return h.cv.wait_for(lk, std::chrono::seconds(10), [&] { return h.waiting == n; });
}

}  // namespace tw::test

extern "C" int getaddrinfo(const char* __restrict node, const char* __restrict service,
                           const struct addrinfo* __restrict hints, struct addrinfo** __restrict res) noexcept {
  std::string_view name = node ? node : "";
  using Fn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  bool loopback = false;
  if (node) {
    auto& r = tw::test::ResolverNames::get();
    std::lock_guard lk(r.m);
    r.asked.emplace_back(name);
    loopback = r.loopback.count(std::string(name)) > 0;
  }
  if (loopback) {
    // A name is no address literal: a numeric-only lookup of it fails as the real one does.
    if (hints && (hints->ai_flags & AI_NUMERICHOST)) return EAI_NONAME;
    return real("127.0.0.1", service, hints, res);
  }
  if (name.ends_with(".absent.test")) return EAI_NONAME;
  if (name.ends_with(".hang.test")) {
    auto& h = tw::test::HangingLookups::get();
    std::unique_lock lk(h.m);
    const uint64_t start = h.generation;
    ++h.waiting;
    h.cv.notify_all();
    h.cv.wait_for(lk, std::chrono::seconds(60), [&] { return h.generation != start; });
    --h.waiting;
    h.cv.notify_all();
    return EAI_AGAIN;
  }
  return real(node, service, hints, res);
}
