// Text rules of the card directory: list members, trimmed text members,
// Unicode term cutting for full-text search and the Ё/ё fold.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/text.hpp"

namespace tw {

// A JSON string split at "," (parts trimmed, empty ones dropped), or a JSON array's
// string items trimmed (empty and non-string items dropped); anything else: empty.
std::vector<std::string> json_string_list(const Json* value);
inline std::vector<std::string> json_string_list(const Json& value) { return json_string_list(&value); }

// A member read as text: a JSON string trimmed at both ends, else the empty text.
std::string json_member_trimmed(const Json& obj, const char* key);

// A list column ("a, b,c") split at "," with parts trimmed and empty parts dropped.
std::vector<std::string> split_list_column(std::string_view text);

std::string join_texts(const std::vector<std::string>& items, std::string_view sep);

// White space trimmed at both ends (Unicode white space included).
std::string trim_text(std::string_view s);

// Ё→Е and ё→е: the full-text tokenizer does not fold them, so indexed text and query
// terms are folded alike.
std::string fold_yo(std::string_view s);

// Full Unicode lower-casing of a whole text (a final sigma becomes ς).
std::string lower_text(std::string_view s);

// True when every byte is an ASCII hex digit and the length is 64.
bool is_hex64(std::string_view s);


}  // namespace tw

#include <cstdint>
#include <optional>

namespace tw {
// An optional "+" or "-" then decimal digits, fitting a signed 64-bit integer.
std::optional<int64_t> parse_i64_decimal(std::string_view s);
// A JSON number that is an integer fitting a signed 64-bit integer.
std::optional<int64_t> json_whole_i64(const Json* v);
}  // namespace tw
