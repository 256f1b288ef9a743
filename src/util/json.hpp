// JSON layer: generic values (members in byte order), records in declared order,
// one strict reader, and the record-member readers with serde-style messages.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tw {

using Json = nlohmann::json;           // generic value: object members sorted by name
using OJson = nlohmann::ordered_json;  // record: members in declared order

struct ParseLimits {
  std::size_t max_bytes = 16u << 20;  // 16 MiB
  int max_depth = 128;
  bool refuse_duplicates = true;  // "duplicate field `{}`"
};

// Strict reader: exactly one value, nothing but white space after it.
// Errors are the reader's English messages ("duplicate field `x`", "EOF while parsing ...").
Result<Json> parse_json(std::string_view text, const ParseLimits& limits = {});
Result<OJson> parse_ojson(std::string_view text, const ParseLimits& limits = {});

// Compact form: escapes only the quotation mark, the backslash and characters below U+0020.
std::string dump_compact(const Json& v);
std::string dump_compact(const OJson& v);
// Pretty form with a two-space indent (no trailing newline).
std::string dump_pretty(const Json& v);
std::string dump_pretty(const OJson& v);

// Forms printed to a terminal or a pipe: as above, and C1 controls (U+0080..U+009F), which
// terminals act on, escaped as "\u0080".."\u009f" too (the same value for a JSON reader).
// Hashed, signed and stored JSON keeps the forms above.
std::string print_compact(const Json& v);
std::string print_pretty(const Json& v);
std::string print_pretty(const OJson& v);
// The same escaping applied to JSON text made by one of the dumps above.
std::string escape_c1_controls(std::string_view json_text);

// Converts a record (declared order) into a generic value (sorted members).
Json to_generic(const OJson& v);

// serde-style description of a value's kind for "invalid type: {}, expected {}".
std::string describe_json_kind(const Json& v);

// Record member readers over an object. Missing members give "missing field `{}`",
// wrong kinds "invalid type: {}, expected {}", out-of-range numbers "invalid value: {}, expected {}".
struct Fields {
  const Json& obj;
  Result<std::string> str(const char* key) const;
  Result<std::optional<std::string>> opt_str(const char* key) const;  // absent or null -> none
  Result<int64_t> i64(const char* key) const;
  Result<uint64_t> u64(const char* key) const;
  Result<uint32_t> u32(const char* key) const;
  Result<int32_t> i32(const char* key) const;
  Result<double> f64(const char* key) const;
  Result<bool> boolean(const char* key) const;
  Result<std::optional<int64_t>> opt_i64(const char* key) const;
  Result<std::optional<uint64_t>> opt_u64(const char* key) const;
  Result<std::optional<bool>> opt_bool(const char* key) const;
  Result<std::vector<std::string>> str_list(const char* key) const;
  Result<std::vector<std::vector<std::string>>> str_list_list(const char* key) const;
  Result<Json> any(const char* key) const;  // required, any kind
  bool has(const char* key) const;          // present and not null
};

// Reads a value as an object for Fields: "invalid type: {}, expected {}".
Result<const Json*> as_object(const Json& v, const char* expected = "a map");

}  // namespace tw
