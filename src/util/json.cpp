/*
 * Turns JSON text into nlohmann values and back, and reads typed members out of parsed objects.
 * Parsing runs nlohmann's SAX parser over a handler that builds the tree itself, so nesting depth
 * and repeated keys are judged while the text is being read, and a syntax error is afterwards
 * mapped to a line and column. Dumping goes through one helper for both value types, and the print
 * forms add a pass that escapes C1 controls. The member readers look a key up, check its kind and
 * range, and return a Result whose error text says what was found and what was expected.
 */
#include "util/json.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace tw {
namespace {

// The parser calls one method per token, and a false return stops it. stack_ holds pointers to the
// open containers, innermost last. They stay valid because only the innermost one grows: a parent
// gets no new element, and so cannot reallocate, until its child is closed.
template <class J>
class StrictSax {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  explicit StrictSax(const ParseLimits& l) : limits_(l) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(number_integer_t v) { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
  bool string(string_t& v) { return put(J(std::move(v))); }
  // Part of the handler interface nlohmann requires; JSON text has no binary values.
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(J::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_array() { return close(); }

  // Runs before the member's value arrives. With duplicates allowed, the earlier member is erased,
  // so the last value wins and, in an OJson, takes the later place: {"a":1,"b":2,"a":3} becomes b,
  // a. One key_ is enough for any nesting, since the value or container that follows is stored
  // under it before another key can come.
  bool key(string_t& k) {
    J& obj = *stack_.back();
    if (obj.contains(k)) {
      if (limits_.refuse_duplicates) return fail(fmt::format("duplicate field `{}`", k));
      obj.erase(k);
    }
    key_ = std::move(k);
    return true;
  }

  // Reached for errors the parser finds itself, not for a false return from the handler. error_
  // stays empty here, which is how parse_impl knows it must work out a position.
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) {
      pos_ = pos;
      syntax_ = true;
      detail_ = ex.what();
    }
    return false;
  }

  // Complete only when sax_parse returned true; after a failure it may hold a partly built tree.
  J root;
  std::string error_;
  bool syntax_ = false;
  std::size_t pos_ = 0;
  std::string detail_;

 private:
  bool fail(std::string m) {
    if (error_.empty()) error_ = std::move(m);
    return false;
  }
  // Stores a value where the parser now stands: as the root, at the end of the open array, or
  // under key_ in the open object. The returned address is that of the stored value, not of the
  // argument, so open can keep it on the stack.
  J* slot(J v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    J& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    J& s = top[key_];
    s = std::move(v);
    return &s;
  }
  bool put(J v) {
    slot(std::move(v));
    return true;
  }
  // The depth is checked before the push, so max_depth containers may be open at once. With
  // max_depth 2, [[1]] is read and the third bracket of [[[1]]] is refused. Scalars do not count.
  bool open(J v) {
    if (static_cast<int>(stack_.size()) >= limits_.max_depth)
      return fail(fmt::format("recursion limit exceeded (depth above {})", limits_.max_depth));
    stack_.push_back(slot(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  // A reference, so the limits must outlive the handler.
  const ParseLimits& limits_;
  std::vector<J*> stack_;
  string_t key_;
};

std::pair<std::size_t, std::size_t> line_col(std::string_view text, std::size_t pos) {
  std::size_t line = 1, col = 0;
  for (std::size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  return {line, col};
}

template <class J>
Result<J> parse_impl(std::string_view text, const ParseLimits& limits) {
  // Checked before any parsing; a text of exactly max_bytes is accepted.
  if (text.size() > limits.max_bytes)
    return errf("JSON больше {} байт", limits.max_bytes);
  StrictSax<J> sax(limits);
  bool ok = false;
  // Syntax errors arrive through parse_error, so the catch is for exceptions thrown while the tree
  // is built, such as a failed allocation.
  try {
    ok = J::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    return err(e.what());
  }
  if (ok) return std::move(sax.root);
  // The handler's own refusals, a duplicate field or too much depth, are returned without a
  // position.
  if (!sax.error_.empty()) return err(sax.error_);
  // Locate the failure the way readers usually report it.
  std::size_t pos = sax.pos_ == 0 ? 0 : sax.pos_ - 1;
  bool only_ws = true;
  for (char c : text) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') { only_ws = false; break; }
  }
  auto [line, col] = line_col(text, std::min(pos + 1, text.size()));
  // The parser counts the end of input as one more byte read, so a position past the size means
  // the text stopped short: "[1" has 2 bytes and fails at 3. The min above keeps the reported
  // column inside the text.
  if (only_ws || sax.pos_ > text.size())
    return errf("EOF while parsing a value at line {} column {}", line, col);
  // "unexpected end of input" also contains "expected end of input", so the test for a text that
  // stopped short has to stay ahead of this one.
  if (sax.detail_.find("end of input") != std::string::npos &&
      sax.detail_.find("expected end of input") != std::string::npos)
    return errf("trailing characters at line {} column {}", line, col);
  if (sax.detail_.find("unexpected end of input") != std::string::npos)
    return errf("EOF while parsing at line {} column {}", line, col);
  return errf("syntax error at line {} column {}", line, col);
}

template <class J>
std::string dump_impl(const J& v, int indent) {
  // Non-ASCII characters are written as they are, and invalid UTF-8 becomes U+FFFD instead of
  // making dump throw. An indent of -1 puts everything on one line.
  return v.dump(indent, ' ', false, J::error_handler_t::replace);
}

}  // namespace

Result<Json> parse_json(std::string_view text, const ParseLimits& limits) {
  return parse_impl<Json>(text, limits);
}
Result<OJson> parse_ojson(std::string_view text, const ParseLimits& limits) {
  return parse_impl<OJson>(text, limits);
}

std::string dump_compact(const Json& v) { return dump_impl(v, -1); }
std::string dump_compact(const OJson& v) { return dump_impl(v, -1); }
std::string dump_pretty(const Json& v) { return dump_impl(v, 2); }
std::string dump_pretty(const OJson& v) { return dump_impl(v, 2); }

std::string escape_c1_controls(std::string_view json_text) {
  // The dumps write valid UTF-8 and only ASCII outside strings, so a C1 control is the pair
  // C2 80..C2 9F inside a string, where an escape means the same character.
  std::string out;
  out.reserve(json_text.size());
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    const auto c = static_cast<unsigned char>(json_text[i]);
    const auto next = i + 1 < json_text.size() ? static_cast<unsigned char>(json_text[i + 1]) : 0u;
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[next >> 4];
      out += kHex[next & 0xF];
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string print_compact(const Json& v) { return escape_c1_controls(dump_compact(v)); }
std::string print_pretty(const Json& v) { return escape_c1_controls(dump_pretty(v)); }
std::string print_pretty(const OJson& v) { return escape_c1_controls(dump_pretty(v)); }

// Rebuilds the tree recursively, so the call depth follows the nesting of the value.
Json to_generic(const OJson& v) {
  switch (v.type()) {
    case OJson::value_t::object: {
      Json o = Json::object();
      for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = to_generic(it.value());
      return o;
    }
    case OJson::value_t::array: {
      Json a = Json::array();
      for (const auto& e : v) a.push_back(to_generic(e));
      return a;
    }
    case OJson::value_t::number_float: {
      double d = v.get<double>();
      // JSON has no infinity or NaN, and a dump writes them as null; converting them here gives
      // the same result.
      if (!std::isfinite(d)) return Json(nullptr);
      return Json(d);
    }
    case OJson::value_t::string: return Json(v.get_ref<const std::string&>());
    case OJson::value_t::boolean: return Json(v.get<bool>());
    case OJson::value_t::number_integer: {
      // As the reader would give it back: non-negative integers are unsigned.
      const int64_t n = v.get<int64_t>();
      return n >= 0 ? Json(static_cast<uint64_t>(n)) : Json(n);
    }
    case OJson::value_t::number_unsigned: return Json(v.get<uint64_t>());
    case OJson::value_t::binary: return Json::binary(v.get_binary());
    default: return Json(nullptr);
  }
}

// Scalars are described with their value, containers by kind alone. A string is quoted whole and
// unescaped, so its full content ends up in the error message.
std::string describe_json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string: return fmt::format("string \"{}\"", v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

namespace {
Error invalid_type(const Json& v, const char* expected) {
  return errf("invalid type: {}, expected {}", describe_json_kind(v), expected);
}
Error missing(const char* key) { return errf("missing field `{}`", key); }
}  // namespace

// The pointer refers to the caller's value, not a copy, so that value must outlive it.
Result<const Json*> as_object(const Json& v, const char* expected) {
  if (!v.is_object()) return invalid_type(v, expected);
  return &v;
}

// An explicit null counts as absent, which the optional number and boolean readers rely on.
bool Fields::has(const char* key) const {
  auto it = obj.find(key);
  return it != obj.end() && !it->is_null();
}

// Unlike has, accepts an explicit null and returns it as a value.
Result<Json> Fields::any(const char* key) const {
  auto it = obj.find(key);
  if (it == obj.end()) return missing(key);
  return *it;
}

Result<std::string> Fields::str(const char* key) const {
  auto it = obj.find(key);
  if (it == obj.end()) return missing(key);
  if (!it->is_string()) return invalid_type(*it, "a string");
  return it->get<std::string>();
}

Result<std::optional<std::string>> Fields::opt_str(const char* key) const {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return invalid_type(*it, "a string");
  return std::optional<std::string>{it->get<std::string>()};
}

Result<int64_t> Fields::i64(const char* key) const {
  auto it = obj.find(key);
  if (it == obj.end()) return missing(key);
  // nlohmann's is_number_integer is true for unsigned values as well, so they are excluded here
  // and get the range check below. Without that, 9223372036854775808 would wrap to a negative
  // number.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return errf("invalid value: integer `{}`, expected i64", u);
    return static_cast<int64_t>(u);
  }
  return invalid_type(*it, "i64");
}

Result<uint64_t> Fields::u64(const char* key) const {
  auto it = obj.find(key);
  if (it == obj.end()) return missing(key);
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    if (v >= 0) return static_cast<uint64_t>(v);  // a value built in code is signed
    return errf("invalid value: integer `{}`, expected u64", v);
  }
  return invalid_type(*it, "u64");
}

Result<uint32_t> Fields::u32(const char* key) const {
  auto it = obj.find(key);
  if (it == obj.end()) return missing(key);
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    // 4294967295 passes and 4294967296 is refused instead of being cut to 0.
    if (u > 0xffffffffULL) return errf("invalid value: integer `{}`, expected u32", u);
    return static_cast<uint32_t>(u);
  }
  if (it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    if (v >= 0 && v <= 0xffffffffLL) return static_cast<uint32_t>(v);
    return errf("invalid value: integer `{}`, expected u32", v);
  }
  return invalid_type(*it, "u32");
}

// Built on i64, so a wrong kind or a number beyond 64-bit range is reported as "expected i64";
// only the narrower range check says i32.
Result<int32_t> Fields::i32(const char* key) const {
  TW_TRY(int64_t v, i64(key));
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    return errf("invalid value: integer `{}`, expected i32", v);
  return static_cast<int32_t>(v);
}

// Integers are accepted too; above 2^53 they may be rounded.
Result<double> Fields::f64(const char* key) const {
  auto it = obj.find(key);
  if (it == obj.end()) return missing(key);
  if (!it->is_number()) return invalid_type(*it, "f64");
  return it->get<double>();
}

Result<bool> Fields::boolean(const char* key) const {
  auto it = obj.find(key);
  if (it == obj.end()) return missing(key);
  if (!it->is_boolean()) return invalid_type(*it, "a boolean");
  return it->get<bool>();
}

// Only an absent or null member gives none; a wrong kind or range is still an error.
Result<std::optional<int64_t>> Fields::opt_i64(const char* key) const {
  if (!has(key)) return std::optional<int64_t>{};
  TW_TRY(int64_t v, i64(key));
  return std::optional<int64_t>{v};
}

Result<std::optional<uint64_t>> Fields::opt_u64(const char* key) const {
  if (!has(key)) return std::optional<uint64_t>{};
  TW_TRY(uint64_t v, u64(key));
  return std::optional<uint64_t>{v};
}

Result<std::optional<bool>> Fields::opt_bool(const char* key) const {
  if (!has(key)) return std::optional<bool>{};
  TW_TRY(bool v, boolean(key));
  return std::optional<bool>{v};
}

// One element of the wrong kind fails the whole list, and the message describes that element, not
// the key. An empty array gives an empty list.
Result<std::vector<std::string>> Fields::str_list(const char* key) const {
  auto it = obj.find(key);
  if (it == obj.end()) return missing(key);
  if (!it->is_array()) return invalid_type(*it, "a sequence");
  std::vector<std::string> out;
  for (const auto& e : *it) {
    if (!e.is_string()) return invalid_type(e, "a string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Empty rows are kept, so the outer positions match the JSON.
Result<std::vector<std::vector<std::string>>> Fields::str_list_list(const char* key) const {
  auto it = obj.find(key);
  if (it == obj.end()) return missing(key);
  if (!it->is_array()) return invalid_type(*it, "a sequence");
  std::vector<std::vector<std::string>> out;
  for (const auto& row : *it) {
    if (!row.is_array()) return invalid_type(row, "a sequence");
    std::vector<std::string> r;
    for (const auto& e : row) {
      if (!e.is_string()) return invalid_type(e, "a string");
      r.push_back(e.get<std::string>());
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tw
