// URLs and free text that may carry a password (configured proxies, stores and relays, a
// client's error text): every text is read without a fault, and a password put into a URL is
// never shown by hide_url_userinfo nor by hide_url_secrets over a text that repeats it, nor
// handed on by url_without_userinfo, nor named by the relay address check. A relay address
// that reads writes back (as the connector sends it) to one that reads the same. The reader and
// the hider split alike: an address reads the same with its user information hidden or left
// out.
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
  const auto same = [](const tw::Result<tw::RelayAddress>& x, const tw::Result<tw::RelayAddress>& y) {
    return x && y && x->scheme == y->scheme && x->host == y->host && x->port == y->port &&
           x->target == y->target && x->host_header == y->host_header;
  };
  if (auto a = tw::read_relay_address(all); a && !a->host.empty()) {
    // An "@" in the path is read as such only behind user information, empty at least.
    const char* userinfo = a->target.find('@') == std::string::npos ? "" : "@";
    if (!same(a, tw::read_relay_address(a->scheme + "://" + userinfo + a->host_header + a->target))) std::abort();
  }
  if (auto a = tw::read_relay_address(all); a) {
    const std::string_view url = tw::trim_ws(all);
    if (!same(a, tw::read_relay_address(tw::hide_url_userinfo(url))) ||
        !same(a, tw::read_relay_address(tw::url_without_userinfo(url))))
      std::abort();
  }

  std::string_view rest = all;
  std::string user;
  for (char c : take(rest))
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) user += c;
  const std::string_view secret = take(rest);
  const std::string_view around = rest;
  const std::string head = "http://" + user + ":";
  const std::string relay_head = "ws://" + user + ":";
  const std::string tail = "@127.0.0.1:1/p";
  // A password too short or found in the URL's other parts cannot be told apart from them;
  // "*" is what hiding writes.
  if (secret.size() < 6 || secret.find('*') != std::string_view::npos) return 0;
  for (const std::string& other : {head + tail, relay_head + tail, "http://" + tail.substr(1), "ws://" + tail.substr(1)})
    if (other.find(secret) != std::string::npos) return 0;
  // An "@" in the password before a "/", "?" or "#": every parser reads what follows it as the
  // host when it is one, so the URL does not hold the password meant.
  if (const std::size_t end = secret.find_first_of("/?#");
      end != std::string_view::npos && secret.substr(0, end).find('@') != std::string_view::npos)
    return 0;
  const std::string url = head + std::string(secret) + tail;
  if (tw::hide_url_userinfo(url).find(secret) != std::string::npos) std::abort();
  const std::string text = std::string(around) + " " + url + " " + std::string(around);
  if (tw::hide_url_secrets(text, url).find(secret) != std::string::npos) std::abort();
  if (tw::url_without_userinfo(url).find(secret) != std::string::npos) std::abort();
  const std::string relay = relay_head + std::string(secret) + tail;
  // Nor can a password that the reader's fixed reasons hold.
  for (const char* fixed : {"ws://a b", "ws://a/b@c"})
    if (tw::read_relay_address(fixed).error().find(secret) != std::string::npos) return 0;
  if (auto st = tw::relay_url_check(relay); !st && st.error().find(secret) != std::string::npos) std::abort();
  return 0;
}
