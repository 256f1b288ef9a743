/*
 * Turns loosely formed input into plain values: lists from JSON or comma-separated text, trimmed
 * members, folded or lower-cased text, and range-checked integers. The list functions share one
 * splitting path, so a text column and a JSON string follow the same rules. In the list, member
 * and number functions, input that does not fit gives an empty value or nullopt rather than an
 * error.
 */
#include "cards/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

namespace tw {
std::string trim_text(std::string_view s) { return std::string(trim_ws(s)); }

std::vector<std::string> json_string_list(const Json* v) {
  std::vector<std::string> out;
  if (v == nullptr) return out;
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    std::size_t start = 0;
    while (true) {
      std::size_t comma = s.find(',', start);
      // The last part has no comma after it, so npos is passed as its length and the loop ends
      // below. For "a, ,b" the parts are "a", " " and "b"; the middle one trims to nothing and is
      // dropped.
      std::string part = trim_text(std::string_view(s).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!part.empty()) out.push_back(std::move(part));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (v->is_array()) {
    for (const auto& item : *v) {
      if (!item.is_string()) continue;
      std::string part = trim_text(item.get_ref<const std::string&>());
      if (!part.empty()) out.push_back(std::move(part));
    }
  }
  return out;
}

std::string json_member_trimmed(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return trim_text(it->get_ref<const std::string&>());
}

std::vector<std::string> split_list_column(std::string_view text) {
  Json j = std::string(text);
  return json_string_list(&j);
}

std::string join_texts(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.append(sep);
    out.append(items[i]);
  }
  return out;
}

std::string fold_yo(std::string_view s) {
  // Ё is D0 81, ё is D1 91; Е is D0 95, е is D0 B5.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (i + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if (c == 0xD0 && d == 0x81) { out += "\xD0\x95"; ++i; continue; }
      if (c == 0xD1 && d == 0x91) { out += "\xD0\xB5"; ++i; continue; }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string lower_text(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result independent of the system language; under Turkish rules "I"
  // would become "ı".
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}


}  // namespace tw

namespace tw {

std::optional<int64_t> parse_i64_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return std::nullopt;
  uint64_t acc = 0;
  const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so acc cannot wrap. With the positive limit 9223372036854775807
    // and acc 922337203685477580, digit 7 passes, while digit 8 lowers the bound to
    // 922337203685477579 and is refused.
    if (acc > (limit - d) / 10) return std::nullopt;
    acc = acc * 10 + d;
  }
  // The magnitude of INT64_MIN does not fit int64_t, so that value is returned directly instead of
  // being negated.
  if (neg) return acc == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(acc);
  return static_cast<int64_t>(acc);
}

std::optional<int64_t> json_whole_i64(const Json* v) {
  if (v == nullptr) return std::nullopt;
  // is_number_integer is also true for unsigned values, so this branch must come first to refuse
  // those above INT64_MAX.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > uint64_t(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

}  // namespace tw
