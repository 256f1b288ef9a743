#include "util/text.hpp"

#include <algorithm>
#include <optional>

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "util/encoding.hpp"  // percent_decoded

namespace tw {

namespace {
// Length in bytes of the white-space character at the front of s (0 when none).
// Covers ASCII white space and the Unicode White_Space characters.
std::size_t ws_front(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && s.size() >= 2) {
    const auto d = static_cast<unsigned char>(s[1]);
    if (d == 0x85 || d == 0xa0) return 2;
  }
  if (c == 0xe1 && s.size() >= 3 && static_cast<unsigned char>(s[1]) == 0x9a &&
      static_cast<unsigned char>(s[2]) == 0x80)
    return 3;
  if (c == 0xe2 && s.size() >= 3) {
    const auto d = static_cast<unsigned char>(s[1]);
    const auto e = static_cast<unsigned char>(s[2]);
    if (d == 0x80 && ((e >= 0x80 && e <= 0x8a) || e == 0xa8 || e == 0xa9 || e == 0xaf)) return 3;
    if (d == 0x81 && e == 0x9f) return 3;
  }
  if (c == 0xe3 && s.size() >= 3 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) == 0x80)
    return 3;
  return 0;
}

std::size_t ws_back(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    if (ws_front(tail) == n) return n;
  }
  return 0;
}
}  // namespace

std::string_view trim_ws(std::string_view s) {
  while (std::size_t n = ws_front(s)) s.remove_prefix(n);
  while (std::size_t n = ws_back(s)) s.remove_suffix(n);
  return s;
}


std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string utf8_prefix(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t chars = 0; i < s.size() && chars < n; ++chars) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(s.substr(0, i));
}

std::string_view utf8_cut_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  if (s.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::string terminal_text(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  auto escape = [&](const char* prefix, unsigned v) {
    out += prefix;
    out += kHex[(v >> 4) & 0xF];
    out += kHex[v & 0xF];
  };
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // At most 4 bytes are read per step, so an int32 window is enough for any length.
    const int32_t len = static_cast<int32_t>(std::min<std::size_t>(n - i, 4));
    int32_t k = 0;
    UChar32 c;
    U8_NEXT(p + i, k, len, c);
    if (c < 0) {
      for (int32_t j = 0; j < k; ++j) escape("\\x", p[i + j]);
    } else if (c < 0x20 || c == 0x7F) {
      escape("\\x", static_cast<unsigned>(c));
    } else if (c >= 0x80 && c <= 0x9F) {
      escape("\\u00", static_cast<unsigned>(c));
    } else {
      out.append(s.substr(i, static_cast<std::size_t>(k)));
    }
    i += static_cast<std::size_t>(k);
  }
  return out;
}

std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  std::string out;
  out.reserve(s.size() + 8);
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0)
      out.append("\xEF\xBF\xBD");
    else
      out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

std::string unicode_lower(std::string_view s) {
  if (!is_valid_utf8(s)) return ascii_lower(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::vector<std::string> split_list(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t next = s.find(sep, pos);
    std::string_view piece = s.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    piece = trim_ws(piece);
    if (!piece.empty()) out.emplace_back(piece);
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  return out;
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

namespace {

constexpr std::size_t kNoUrlPos = std::string_view::npos;

bool is_blank_byte(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::size_t find_blank(std::string_view text, std::size_t from, std::size_t limit) {
  for (std::size_t i = from; i < limit; ++i)
    if (is_blank_byte(text[i])) return i;
  return limit;
}

bool is_scheme(std::string_view s) {
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || !alpha(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

// Where the user information of one configured URL starts: after "://" behind a scheme, else
// at its first character that is not white space.
std::size_t url_userinfo_start(std::string_view url) {
  std::size_t lead = 0;
  while (lead < url.size() && is_blank_byte(url[lead])) ++lead;
  const std::size_t mark = url.find("://", lead);
  if (mark != kNoUrlPos && is_scheme(url.substr(lead, mark - lead))) return mark + 3;
  return lead;
}

// User information as shown: "user:***" (the text before its first ":") or "***"; only "***"
// when that text holds what no user name holds ("/", "?", "#", "[", "]", "@").
void append_hidden_userinfo(std::string& out, std::string_view userinfo) {
  const std::size_t colon = userinfo.find(':');
  if (colon != kNoUrlPos && userinfo.substr(0, colon).find_first_of("/?#[]@") == kNoUrlPos) {
    out += userinfo.substr(0, colon);
    out += ":***";
  } else {
    out += "***";
  }
}

// Whether `authority` reads as "host[:port]" with a numeric port. `named` asks more: a host
// with a dot, in brackets or "localhost", as a real address has (an empty one passes too: it
// holds nothing).
bool is_host_and_port(std::string_view authority, bool named) {
  if (authority.empty()) return true;
  std::string_view host = authority, port;
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == kNoUrlPos) return false;
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
    if (!port.empty() && port.front() != ':') return false;
  } else if (const std::size_t colon = authority.find(':'); colon != kNoUrlPos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon);
  }
  if (!port.empty()) port.remove_prefix(1);
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  if (host.empty()) return false;
  if (host.front() != '[') {
    const bool chars_ok = std::all_of(host.begin(), host.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             std::string_view("-._~%!$&'()*+,;=").find(c) != kNoUrlPos;
    });
    if (!chars_ok) return false;
  }
  if (!named) return true;
  return host.front() == '[' || host.find('.') != kNoUrlPos || ascii_lower(host) == "localhost";
}

// Where the user information that starts at text[0] ends (its "@"), none without one. Every
// parser ends it at the last "@" when that stands before the first "/", "?" or "#". An "@"
// after them is read otherwise by different parsers: the authority's own "@" ends it only when
// a real host and port follow it; otherwise everything up to the last "@" may be a password and
// is taken as user information.
std::optional<std::size_t> userinfo_at(std::string_view text) {
  const std::size_t last = text.rfind('@');
  if (last == kNoUrlPos) return std::nullopt;
  const std::size_t authority_end = std::min(text.find_first_of("/?#"), text.size());
  if (last < authority_end) return last;
  const std::size_t at = text.substr(0, authority_end).rfind('@');
  if (at != kNoUrlPos) {
    const std::string_view host = text.substr(at + 1, authority_end - at - 1);
    if (!host.empty() && is_host_and_port(host, true)) return at;
  }
  return last;
}

// Where the user information of a URL in free text ends (its "@"), kNoUrlPos when it has none. The
// URL's user information starts at `from`; `limit` is where the next URL begins. `across` lets a
// malformed address run on past white space (a password with a space in it).
std::size_t free_text_userinfo_end(std::string_view text, std::size_t from, std::size_t limit, bool across) {
  const std::size_t token_end = find_blank(text, from, limit);
  std::size_t authority_end = from;
  while (authority_end < token_end && std::string_view("/?#").find(text[authority_end]) == kNoUrlPos) ++authority_end;
  const std::string_view authority = text.substr(from, authority_end - from);
  const std::string_view token = text.substr(from, token_end - from);
  if (const auto at = userinfo_at(token)) return from + *at;
  if (!across || is_host_and_port(authority, false)) return kNoUrlPos;
  const std::size_t at = text.substr(0, limit).find('@', token_end);
  if (at == kNoUrlPos) return kNoUrlPos;
  const std::size_t end = find_blank(text, at, limit);
  return text.substr(0, end).rfind('@');
}

void replace_every(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit = text.find(what); hit != kNoUrlPos; hit = text.find(what, pos)) {
    out.append(text, pos, hit - pos);
    out += with;
    pos = hit + what.size();
  }
  out.append(text, pos);
  text = std::move(out);
}

}  // namespace

std::string hide_userinfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t mark = text.find("://");
  if (mark == kNoUrlPos) {
    // One address whose scheme may be missing, read up to its first white space.
    std::size_t from = 0;
    while (from < text.size() && is_blank_byte(text[from])) ++from;
    const std::size_t at = free_text_userinfo_end(text, from, text.size(), false);
    if (at == kNoUrlPos) return std::string(text);
    out += text.substr(0, from);
    append_hidden_userinfo(out, text.substr(from, at - from));
    out += text.substr(at);
    return out;
  }
  std::size_t pos = 0;
  while (mark != kNoUrlPos) {
    const std::size_t from = mark + 3;
    const std::size_t next = text.find("://", from);
    const std::size_t at = free_text_userinfo_end(text, from, next == kNoUrlPos ? text.size() : next, true);
    out += text.substr(pos, from - pos);
    pos = from;
    if (at != kNoUrlPos) {
      append_hidden_userinfo(out, text.substr(from, at - from));
      pos = at;
    }
    mark = next;
  }
  out += text.substr(pos);
  return out;
}

std::optional<std::size_t> url_userinfo_end(std::string_view url) {
  const std::size_t from = url_userinfo_start(url);
  const auto at = userinfo_at(url.substr(from));
  if (!at) return std::nullopt;
  return from + *at;
}

std::optional<std::string_view> url_userinfo(std::string_view url) {
  const auto end = url_userinfo_end(url);
  if (!end) return std::nullopt;
  const std::size_t from = url_userinfo_start(url);
  return url.substr(from, *end - from);
}

std::string hide_url_userinfo(std::string_view url) {
  const auto userinfo = url_userinfo(url);
  if (!userinfo) return std::string(url);
  const std::size_t from = static_cast<std::size_t>(userinfo->data() - url.data());
  std::string out(url.substr(0, from));
  append_hidden_userinfo(out, *userinfo);
  out += url.substr(from + userinfo->size());
  return out;
}

std::string url_without_userinfo(std::string_view url) {
  const auto userinfo = url_userinfo(url);
  if (!userinfo) return std::string(url);
  const std::size_t from = static_cast<std::size_t>(userinfo->data() - url.data());
  const std::string_view rest = url.substr(from + userinfo->size() + 1);
  std::string out(url.substr(0, from));
  // An "@" left in the path keeps an empty user information in front of the host, so the
  // address reads the same.
  if (rest.find('@') != kNoUrlPos) out += '@';
  out += rest;
  return out;
}

bool url_userinfo_is_plain(std::string_view url) {
  const auto userinfo = url_userinfo(url);
  if (!userinfo) return true;
  return std::none_of(userinfo->begin(), userinfo->end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f || c == ' ' || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\';
  });
}

Status url_userinfo_check(std::string_view url) {
  const auto userinfo = url_userinfo(url);
  if (!userinfo) return ok_status();
  if (userinfo->find_first_of("/?#@") != std::string_view::npos)
    return err(
        "имя или пароль в адресе содержат «/», «?», «#» или «@» (или «@» стоит в пути) — запишите эти знаки "
        "%-кодами: %2F, %3F, %23, %40");
  if (!url_userinfo_is_plain(url))
    return err("имя или пароль в адресе содержат пробел, управляющий знак или «\\» — запишите их %-кодами");
  return ok_status();
}

bool url_userinfo_is_hidden(std::string_view url) {
  const auto userinfo = url_userinfo(url);
  if (!userinfo) return false;
  const std::size_t colon = userinfo->find(':');
  return (colon == kNoUrlPos ? *userinfo : userinfo->substr(colon + 1)) == "***";
}

Status hidden_secret_check(std::string_view name, std::string_view secret) {
  if (trim_ws(secret) != "***") return ok_status();
  return errf("{}: «***» — скрытое значение, а не секрет: введите его целиком (пустое сохраняет прежний)", name);
}

std::vector<std::string> urls_shown_as(std::string_view given, const std::vector<std::string>& known) {
  std::vector<std::string> out;
  const std::string_view shown = trim_ws(given);
  for (const auto& url : known) {
    // A stored URL that is itself a shown form stands for no password.
    if (url_userinfo_is_hidden(url) || trim_ws(hide_url_userinfo(url)) != shown) continue;
    if (std::find(out.begin(), out.end(), url) == out.end()) out.push_back(url);
  }
  return out;
}

Result<std::string> url_given_back(std::string_view given, const std::vector<std::string>& known) {
  if (!url_userinfo_is_hidden(given)) return std::string(given);
  auto matches = urls_shown_as(given, known);
  if (matches.size() == 1) return std::move(matches.front());
  if (matches.size() > 1)
    return errf(
        "в адресе «{}» пароль скрыт («***»), а так показаны несколько сохранённых адресов — введите адрес с паролем "
        "целиком",
        hide_url_userinfo(given));
  return errf(
      "в адресе «{}» пароль скрыт («***»), и он не совпадает с сохранённым — введите адрес с паролем целиком",
      hide_url_userinfo(given));
}

std::string hide_url_secrets(std::string_view text, std::string_view url) {
  std::string out(text);
  if (const auto userinfo = url_userinfo(url)) {
    replace_every(out, url, hide_url_userinfo(url));
    const std::string_view trimmed_url = trim_ws(url);
    if (trimmed_url != url) replace_every(out, trimmed_url, hide_url_userinfo(trimmed_url));
    const std::size_t colon = userinfo->find(':');
    const std::string_view secret = colon == kNoUrlPos ? *userinfo : userinfo->substr(colon + 1);
    replace_every(out, secret, "***");
    if (const std::string decoded = percent_decoded(secret); decoded != secret) replace_every(out, decoded, "***");
  }
  return hide_userinfo(out);
}

}  // namespace tw
