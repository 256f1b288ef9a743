// What the test resolver of hanging_resolver.hpp was asked, and names it answers with 127.0.0.1.
// Include hanging_resolver.hpp in one file of a test program and this header wherever else the
// names are needed.
#pragma once
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tw::test {

struct ResolverNames {
  std::mutex m;
  std::vector<std::string> asked;  // every name getaddrinfo was called with, in order
  std::set<std::string> loopback;  // names answered as 127.0.0.1
  static ResolverNames& get() {
    static ResolverNames* r = new ResolverNames;  // never destroyed: resolver threads may outlive main
    return *r;
  }
};

// From now on `name` resolves to 127.0.0.1 (a name under a real top-level domain, such as the
// punycode of a Cyrillic host, without the network).
inline void resolve_to_loopback(const std::string& name) {
  auto& r = ResolverNames::get();
  std::lock_guard lk(r.m);
  r.loopback.insert(name);
}

// The names asked since the last call, and forgets them.
inline std::vector<std::string> take_names_asked() {
  auto& r = ResolverNames::get();
  std::lock_guard lk(r.m);
  return std::exchange(r.asked, {});
}

}  // namespace tw::test
