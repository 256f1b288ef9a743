// Strict decimal integer parsing with the standard error texts:
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in target type".
// Unsigned kinds accept an optional leading "+"; signed kinds "+" or "-". Nothing is trimmed.
#pragma once
#include <cstdint>
#include <string_view>

#include "util/result.hpp"

namespace tw {

Result<uint64_t> parse_u64(std::string_view s);
Result<uint32_t> parse_u32(std::string_view s);
Result<int64_t> parse_i64(std::string_view s);
Result<int32_t> parse_i32(std::string_view s);

}  // namespace tw
