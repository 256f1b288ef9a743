/*
 * Turns Unix seconds into RFC 3339 text and back, orders two such texts as instants, and adds and
 * multiplies with saturation. The calendar arithmetic works on plain day counts, so the process's
 * time zone plays no part. Output text is built by rfc3339_digits on top of base_text, and both
 * readers share parse_rfc3339_parts, which leaves the fraction to its caller. Nothing is kept
 * between calls.
 */
#include "util/time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>

namespace tw {

int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

int64_t unix_now_nanos() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {
// Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01 instead, so that a leap day falls at the end of its counted year. Day 0
  // becomes 719468: era 4, day 135080 of it, year 369 and day 306 within that, which is January 1
  // of the year counted as 1969, raised to 1970 by the last line.
  z += 719468;
  // Floors the division for negative days, which keeps doe within 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::string base_text(int64_t secs) {
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // Division truncates toward zero, so -1 gives day 0 and remainder -1; the correction makes it
  // day -1 at 86399, 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, rem / 3600, (rem / 60) % 60, rem % 60);
}
}  // namespace

std::string rfc3339_digits(int64_t secs, uint32_t nanos, int digits) {
  std::string s = base_text(secs);
  // Digits past the width are cut, not rounded: 1999999 ns in 3 digits is ".001".
  if (digits == 3) s += fmt::format(".{:03}", nanos / 1000000);
  else if (digits == 6) s += fmt::format(".{:06}", nanos / 1000);
  else if (digits == 9) s += fmt::format(".{:09}", nanos);
  return s + "+00:00";
}

std::string rfc3339(int64_t secs, uint32_t nanos) {
  if (nanos == 0) return rfc3339_digits(secs, 0, 0);
  if (nanos % 1000000 == 0) return rfc3339_digits(secs, nanos, 3);
  if (nanos % 1000 == 0) return rfc3339_digits(secs, nanos, 6);
  return rfc3339_digits(secs, nanos, 9);
}

std::string rfc3339_or_now(int64_t secs) {
  constexpr int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
  if (secs < kFirst || secs > kLast) return rfc3339(unix_now());
  return rfc3339(secs);
}

std::string rfc3339_now() {
  int64_t n = unix_now_nanos();
  return rfc3339(n / 1000000000, static_cast<uint32_t>(n % 1000000000));
}

namespace {
// Unix seconds of the text and its fraction's digits as written (empty without one).
std::optional<int64_t> parse_rfc3339_parts(std::string_view t, std::string_view& fraction) {
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    if (pos + len > t.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  // Twenty characters are the 19 of date and time plus at least one for the zone, so the fixed
  // indexes here stay inside the text.
  if (t.size() < 20 || !num(0, 4, y) || t[4] != '-' || !num(5, 2, mo) || t[7] != '-' || !num(8, 2, d) ||
      (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !num(11, 2, h) || t[13] != ':' || !num(14, 2, mi) ||
      t[16] != ':' || !num(17, 2, s))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::size_t p = 19;
  fraction = {};
  if (p < t.size() && t[p] == '.') {
    ++p;
    std::size_t start = p;
    while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p;
    if (p == start) return std::nullopt;
    // A view into the caller's text, valid only as long as that text is.
    fraction = t.substr(start, p - start);
  }
  int64_t offset = 0;
  if (p < t.size() && (t[p] == 'Z' || t[p] == 'z')) {
    ++p;
  } else if (p < t.size() && (t[p] == '+' || t[p] == '-')) {
    int oh, om;
    if (!num(p + 1, 2, oh) || p + 3 >= t.size() || t[p + 3] != ':' || !num(p + 4, 2, om)) return std::nullopt;
    // Local time minus offset is UTC: 02:00 at +02:00 gives 00:00. The sign is read at p, so p
    // moves on only afterwards.
    offset = (oh * 3600 + om * 60) * (t[p] == '-' ? -1 : 1);
    p += 6;
  } else {
    return std::nullopt;
  }
  if (p != t.size()) return std::nullopt;
  return days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s -
         offset;
}
}  // namespace

std::optional<int64_t> parse_rfc3339(std::string_view t) {
  std::string_view fraction;
  return parse_rfc3339_parts(t, fraction);
}

std::optional<std::strong_ordering> compare_rfc3339(std::string_view a, std::string_view b) {
  std::string_view fa, fb;
  const auto sa = parse_rfc3339_parts(a, fa), sb = parse_rfc3339_parts(b, fb);
  if (!sa || !sb) return std::nullopt;
  // The offsets are already taken out here. A fraction counts forward from its second before 1970
  // too, so the digits compare the same way on both sides of the epoch.
  if (*sa != *sb) return *sa <=> *sb;
  // The fractions digit by digit, a missing digit read as 0: "…:05.5" equals "…:05.50".
  for (std::size_t i = 0; i < std::max(fa.size(), fb.size()); ++i) {
    const char da = i < fa.size() ? fa[i] : '0', db = i < fb.size() ? fb[i] : '0';
    if (da != db) return da <=> db;
  }
  return std::strong_ordering::equal;
}

int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  // An addition overflows only when both operands have the same sign, so the sign of b alone picks
  // the limit.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

int64_t sat_mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r))
    return ((a < 0) != (b < 0)) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return r;
}

}  // namespace tw
