#include "util/num.hpp"

#include <limits>

namespace tw {
namespace {

constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kInvalid = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";

// Magnitude of the digits, read left to right: the first non-digit or the first
// overflow past `limit` ends the reading.
template <class U>
Result<U> parse_magnitude(std::string_view digits, U limit, bool& overflow) {
  if (digits.empty()) return err(kInvalid);  // a lone sign
  U n = 0;
  overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return err(kInvalid);
    const U d = static_cast<U>(c - '0');
    if (n > (limit - d) / 10) {
      overflow = true;
      return n;
    }
    n = n * 10 + d;
  }
  return n;
}

template <class U>
Result<U> parse_unsigned(std::string_view s) {
  if (s.empty()) return err(kEmpty);
  if (s.front() == '+') s.remove_prefix(1);
  bool overflow = false;
  TW_TRY(U n, parse_magnitude<U>(s, std::numeric_limits<U>::max(), overflow));
  if (overflow) return err(kTooLarge);
  return n;
}

template <class S>
Result<S> parse_signed(std::string_view s) {
  using U = std::make_unsigned_t<S>;
  if (s.empty()) return err(kEmpty);
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const U limit = negative ? static_cast<U>(std::numeric_limits<S>::max()) + 1u
                           : static_cast<U>(std::numeric_limits<S>::max());
  bool overflow = false;
  TW_TRY(U n, parse_magnitude<U>(s, limit, overflow));
  if (overflow) return err(negative ? kTooSmall : kTooLarge);
  if (negative) return static_cast<S>(0 - n);
  return static_cast<S>(n);
}

}  // namespace

Result<uint64_t> parse_u64(std::string_view s) { return parse_unsigned<uint64_t>(s); }
Result<uint32_t> parse_u32(std::string_view s) { return parse_unsigned<uint32_t>(s); }
Result<int64_t> parse_i64(std::string_view s) { return parse_signed<int64_t>(s); }
Result<int32_t> parse_i32(std::string_view s) { return parse_signed<int32_t>(s); }

}  // namespace tw
