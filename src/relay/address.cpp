/*
 * Splits relay address text into scheme, host, port, Host header and request target, without
 * looking up any name. Checks run from left to right: the whole text, the scheme, user
 * information, host, port; the first failure ends the read with a message. Hosts are brought to
 * one spelling on the way (lower case, punycode, the short IPv6 form), and the header is built
 * from that spelling, not from the text given.
 */
#include "relay/address.hpp"

#include <arpa/inet.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "util/encoding.hpp"
#include "util/text.hpp"

namespace tw {
namespace {

constexpr const char* kRelayAddressShape = "ожидается вид wss://хост[:порт][/путь] без пробелов";

bool relay_addr_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Bytes a request target carries as they are (RFC 3986 pchar, "/" and "?"; "%" only as the start of
// an escape, checked by the caller).
bool relay_addr_target_byte(char c) {
  return relay_addr_alnum(c) || std::string_view("-._~!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
}

// The path and query as sent: everything else percent-escaped, a fragment dropped.
std::string relay_addr_target(std::string_view rest) {
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string out;
  // An HTTP request target must begin with a slash: an empty rest becomes "/", and "?a=1" becomes
  // "/?a=1".
  if (rest.empty() || rest.front() != '/') out += '/';
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    // An existing escape such as "%2F" is kept, so it is not escaped twice. A "%" without two hex
    // digits after it is escaped itself: "50%" becomes "50%25".
    if (relay_addr_target_byte(c) ||
        (c == '%' && i + 2 < rest.size() && is_hex_digit(rest[i + 1]) && is_hex_digit(rest[i + 2])))
      out += c;
    else
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return out;
}

// A host name in other scripts as its ASCII (punycode) form; none when IDNA refuses it.
std::optional<std::string> relay_addr_idna(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  const uint32_t options = UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ;
  std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna(uidna_openUTS46(options, &status), uidna_close);
  if (U_FAILURE(status)) return std::nullopt;
  // A DNS name has at most 253 characters, so 256 bytes are enough; a longer result is refused by
  // the check below.
  std::string out(256, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t n = uidna_nameToASCII_UTF8(idna.get(), name.data(), static_cast<int32_t>(name.size()), out.data(),
                                           static_cast<int32_t>(out.size()), &info, &status);
  // ICU reports a name that breaks the IDNA rules in info.errors while status still says success,
  // so both are checked.
  if (U_FAILURE(status) || info.errors != 0 || n <= 0 || n > static_cast<int32_t>(out.size())) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

Result<RelayAddress> read_relay_address(std::string_view text, bool* bad_scheme) {
  // Cleared first, so that it is true only when a well-formed scheme is neither ws nor wss.
  if (bad_scheme) *bad_scheme = false;
  const std::string_view url = trim_ws(text);
  // White space, controls and "\" (which some parsers read as "/") anywhere.
  if (url.empty() || std::any_of(url.begin(), url.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f || c == '\\';
      }))
    return err(kRelayAddressShape);
  if (!is_valid_utf8(url)) return err(kRelayAddressShape);

  RelayAddress a;
  const std::size_t mark = url.find("://");
  if (mark == std::string_view::npos || mark == 0) return err(kRelayAddressShape);
  const std::string_view scheme = url.substr(0, mark);
  if (!relay_addr_alnum(scheme.front()) || (scheme.front() >= '0' && scheme.front() <= '9') ||
      !std::all_of(scheme.begin(), scheme.end(),
                   [](char c) { return relay_addr_alnum(c) || c == '+' || c == '-' || c == '.'; }))
    return err(kRelayAddressShape);
  a.scheme = ascii_lower(scheme);
  if (a.scheme != "ws" && a.scheme != "wss") {
    if (bad_scheme) *bad_scheme = true;
    return errf("схема {} не поддержана (нужен ws:// или wss://)", a.scheme);
  }

  // User information as the hider reads it (url_userinfo); only one that all parsers read
  // alike is taken.
  std::string_view rest = url.substr(mark + 3);
  if (const auto at = url_userinfo_end(url)) {
    TW_CHECK(url_userinfo_check(url));
    // The offset counts from the start of url, not of rest. The user information is cut off here
    // and is not stored in the result.
    rest = url.substr(*at + 1);
  }

  const std::size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  // substr(npos) would throw std::out_of_range, hence the empty view when the address ends with
  // the host.
  const std::string_view after = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  std::string_view host = authority;
  std::optional<std::string_view> port_text;
  // An IPv6 literal has colons of its own, so the port is looked for only after the bracket:
  // "[::1]:7777" gives host "::1" and port "7777".
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return err(kRelayAddressShape);
    host = authority.substr(1, close - 1);
    const std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return err(kRelayAddressShape);
      port_text = tail.substr(1);
    }
    unsigned char raw[16];
    char shown[INET6_ADDRSTRLEN];
    // The round trip through bytes both validates the literal and shortens it: "2001:DB8:0:0::1"
    // is stored as "2001:db8::1".
    if (inet_pton(AF_INET6, std::string(host).c_str(), raw) != 1 || !inet_ntop(AF_INET6, raw, shown, sizeof shown))
      return err(kRelayAddressShape);
    a.host = shown;
    a.host_is_ip = true;
  } else {
    // Splits at the first colon, so an IPv6 address without brackets fails: "::1" leaves ":1" as
    // the port, which is not a number.
    if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port_text = authority.substr(colon + 1);
    }
    const auto name_byte = [](char c) { return relay_addr_alnum(c) || c == '-' || c == '.' || c == '_'; };
    const bool ascii = std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
      if (!std::all_of(host.begin(), host.end(), name_byte)) return err(kRelayAddressShape);
      a.host = ascii_lower(host);
    } else {
      auto converted = relay_addr_idna(host);
      // The converted name must pass the same byte test as a name given in ASCII.
      if (!converted || !std::all_of(converted->begin(), converted->end(), name_byte))
        return errf("имя хоста «{}» не переводится в punycode (IDNA)", host);
      a.host = ascii_lower(*converted);
    }
    unsigned char raw[4];
    // Tested on the final host, so an IPv4 address written in full-width digits is recognised
    // after IDNA has mapped them to ASCII.
    a.host_is_ip = !a.host.empty() && inet_pton(AF_INET, a.host.c_str(), raw) == 1;
  }

  a.port = a.scheme == "wss" ? 443 : 80;
  if (port_text && !port_text->empty()) {
    if (!std::all_of(port_text->begin(), port_text->end(), [](char c) { return c >= '0' && c <= '9'; }))
      return errf("порт «{}» — не число", *port_text);
    uint64_t v = 0;
    // Capping at 100000 keeps a long run of digits from overflowing, and the capped value still
    // fails the range test. "0443" reads as 443.
    for (char c : *port_text) v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(c - '0'), 100000);
    if (v == 0 || v > 65535) return errf("порт {} вне диапазона 1–65535", *port_text);
    a.port = static_cast<uint16_t>(v);
  }

  a.host_header = a.host_is_ip && a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
  // A port that was given stays in the header even if it is the default, written from the parsed
  // number: ":0443" becomes ":443".
  if (port_text && !port_text->empty()) a.host_header += fmt::format(":{}", a.port);
  a.target = relay_addr_target(after);
  return a;
}

}  // namespace tw
