#include "util/text.hpp"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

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

// Where the authority that starts at `from` ends.
std::size_t authority_end(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r') break;
    ++i;
  }
  return i;
}

// Appends the authority text[from, end) with its user information hidden.
void append_authority(std::string& out, std::string_view text, std::size_t from, std::size_t end) {
  const std::string_view authority = text.substr(from, end - from);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    out += authority;
    return;
  }
  const std::string_view userinfo = authority.substr(0, at);
  const std::size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    out += "***";
  } else {
    out += userinfo.substr(0, colon);
    out += ":***";
  }
  out += authority.substr(at);
}

}  // namespace

std::string hide_userinfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  std::size_t mark = text.find("://");
  if (mark == std::string_view::npos) {
    const std::size_t from = std::min(text.find_first_not_of(" \t\r\n"), text.size());
    out += text.substr(0, from);
    const std::size_t end = authority_end(text, from);
    append_authority(out, text, from, end);
    out += text.substr(end);
    return out;
  }
  while (mark != std::string_view::npos) {
    const std::size_t from = mark + 3;
    out += text.substr(pos, from - pos);
    const std::size_t end = authority_end(text, from);
    append_authority(out, text, from, end);
    pos = end;
    mark = text.find("://", pos);
  }
  out += text.substr(pos);
  return out;
}

}  // namespace tw
