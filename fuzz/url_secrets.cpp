// URLs and free text that may carry a password (configured proxies, stores and relays, a
// client's error text): every text is read without a fault, and a password put into a URL is
// never shown by hide_url_userinfo nor by hide_url_secrets over a text that repeats it, nor
// handed on by url_without_userinfo, nor named by the relay address check. A relay address
// that reads writes back (as the connector sends it) to one that reads the same.
// Input: the user name's bytes, a NUL, the password's bytes, a NUL, the text around the URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "relay/address.hpp"
#include "relay/relays.hpp"
#include "util/text.hpp"

namespace {

std::string_view take(std::string_view& rest) {
  const std::size_t nul = rest.find('\0');
  std::string_view part = rest.substr(0, nul);
  rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  (void)tw::hide_userinfo(all);
  (void)tw::hide_url_userinfo(all);
  (void)tw::url_userinfo_is_plain(all);
  (void)tw::relay_url_check(all);
  (void)tw::url_without_userinfo(all);
  if (auto a = tw::read_relay_address(all); a && !a->host.empty()) {
    auto again = tw::read_relay_address(a->scheme + "://" + a->host_header + a->target);
    if (!again || again->host != a->host || again->port != a->port || again->target != a->target ||
        again->host_header != a->host_header)
      std::abort();
  }

  std::string_view rest = all;
  std::string user;
  for (char c : take(rest))
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) user += c;
  const std::string_view secret = take(rest);
  const std::string_view around = rest;
  const std::string head = "http://" + user + ":";
  const std::string tail = "@127.0.0.1:1/p";
  // A password too short or found in the URL's other parts cannot be told apart from them;
  // "*" is what hiding writes.
  if (secret.size() < 6 || secret.find('*') != std::string_view::npos || head.find(secret) != std::string::npos ||
      tail.find(secret) != std::string::npos)
    return 0;
  // "localhost:" and digits, then "/", "?" or "#", read as a host and port: what follows is a
  // path, not a password.
  if (const std::size_t end = secret.find_first_of("/?#"); user == "localhost" && end != std::string_view::npos &&
      secret.substr(0, end).find_first_not_of("0123456789") == std::string_view::npos)
    return 0;
  const std::string url = head + std::string(secret) + tail;
  if (tw::hide_url_userinfo(url).find(secret) != std::string::npos) std::abort();
  const std::string text = std::string(around) + " " + url + " " + std::string(around);
  if (tw::hide_url_secrets(text, url).find(secret) != std::string::npos) std::abort();
  if (tw::url_without_userinfo(url).find(secret) != std::string::npos) std::abort();
  const std::string relay = "ws://" + user + ":" + std::string(secret) + "@127.0.0.1:1/p";
  if (auto st = tw::relay_url_check(relay); !st && st.error().find(secret) != std::string::npos) std::abort();
  return 0;
}
