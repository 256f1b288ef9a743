// Time helpers: Unix seconds and RFC 3339 UTC text ("+00:00" offset).
#pragma once
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

int64_t unix_now();
// Nanoseconds since the epoch (for timestamps with a fraction).
int64_t unix_now_nanos();

// "2026-12-13T18:52:23+00:00"; the fraction is written in 3, 6 or 9 digits when not zero.
std::string rfc3339(int64_t secs, uint32_t nanos = 0);
std::string rfc3339_now();
// Fixed number of fraction digits (0, 3, 6 or 9), always written.
std::string rfc3339_digits(int64_t secs, uint32_t nanos, int digits);

// rfc3339 of whole seconds; the current time for seconds outside years 0000..9999.
std::string rfc3339_or_now(int64_t secs);
// Reads RFC 3339 text with any offset; gives Unix seconds (the fraction is read and dropped).
std::optional<int64_t> parse_rfc3339(std::string_view text);
// Orders two RFC 3339 texts as instants, fractions to the last digit either carries (a missing
// digit reads as 0); nullopt when either does not read.
std::optional<std::strong_ordering> compare_rfc3339(std::string_view a, std::string_view b);

// Saturating arithmetic for deadlines and day counts.
int64_t sat_add(int64_t a, int64_t b);
int64_t sat_mul(int64_t a, int64_t b);

}  // namespace tw
