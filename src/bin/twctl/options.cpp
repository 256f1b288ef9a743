/*
 * Turns the text values in an OptionMap into the types that command handlers ask for. The keyed
 * readers look a name up through one private helper and treat a missing entry separately from an
 * empty one. Most then report absence as nullopt, while the numeric readers also fold unparsable
 * text into nullopt. Readers differ in whether they trim, so swapping one for another can change
 * which inputs are accepted. The list and tag readers cut one value into several pieces and return
 * owned strings.
 */
#include "bin/twctl/options.hpp"

#include <fmt/format.h>

#include "util/num.hpp"
#include "util/text.hpp"

namespace tw::cli {
namespace {
// Returns a pointer into the map, so it stays usable only while that entry exists. Null means the
// option was not given; an option given as an empty string yields a non-null pointer to "".
const std::string* find(const OptionMap& o, std::string_view name) {
  auto it = o.find(std::string(name));
  return it == o.end() ? nullptr : &it->second;
}
}  // namespace

// Absent and empty are refused with the same message. Nothing is trimmed, so a value of spaces
// alone passes and comes back as it was typed.
Result<std::string> required_option(const OptionMap& o, std::string_view name) {
  const std::string* v = find(o, name);
  if (!v || v->empty()) return errf("нужна опция --{}", name);
  return *v;
}

// Copies the value out, so the result outlives the map. An option given with an empty value
// returns "", which callers can tell from nullopt.
std::optional<std::string> option_text(const OptionMap& o, std::string_view name) {
  const std::string* v = find(o, name);
  if (!v) return std::nullopt;
  return *v;
}

// Trimming serves only the blank test; the result keeps its outer whitespace. For example " a " is
// returned as " a ", while "   " gives nullopt.
std::optional<std::string> option_non_blank(const OptionMap& o, std::string_view name) {
  auto v = option_text(o, name);
  if (!v || trim_ws(*v).empty()) return std::nullopt;
  return v;
}

// Meant for comparing with fixed lower-case words. A blank value gives an empty string, not
// nullopt, so a caller can still see that the option was present.
std::optional<std::string> option_keyword(const OptionMap& o, std::string_view name) {
  const std::string* v = find(o, name);
  if (!v) return std::nullopt;
  return unicode_lower(trim_ws(*v));
}

// Use this to tell "not given" from "given but unparsable", which the numeric readers both report
// as nullopt.
bool option_present(const OptionMap& o, std::string_view name) { return find(o, name) != nullptr; }

// The comparison is exact: "False", "0" and an empty value all count as on. Where words such as
// "no" must switch something off, option_yes_no is the reader that understands them.
bool option_flag(const OptionMap& o, std::string_view name) {
  const std::string* v = find(o, name);
  return v && *v != "false";
}

// Three outcomes: nullopt leaves the choice to the caller, the four listed words give true, and
// anything else gives false. So " YES " is true, while "0", "on" and an empty value are false,
// without an error.
std::optional<bool> option_yes_no(const OptionMap& o, std::string_view name) {
  auto k = option_keyword(o, name);
  if (!k) return std::nullopt;
  return *k == "true" || *k == "да" || *k == "yes" || *k == "1";
}

// The text goes to the parser untrimmed, unlike in option_u32. Bad input is not reported as an
// error, so a caller that falls back to a default on nullopt does so for a mistyped number too.
std::optional<uint64_t> option_u64(const OptionMap& o, std::string_view name) {
  const std::string* v = find(o, name);
  if (!v) return std::nullopt;
  auto n = parse_u64(*v);
  if (!n) return std::nullopt;
  return *n;
}

// Trims before parsing, so " 12 " reads as 12. A value beyond 32 bits, such as 4294967296, yields
// nullopt and is not wrapped to 0.
std::optional<uint32_t> option_u32(const OptionMap& o, std::string_view name) {
  const std::string* v = find(o, name);
  if (!v) return std::nullopt;
  auto n = parse_u32(trim_ws(*v));
  if (!n) return std::nullopt;
  return *n;
}

// Parses the untrimmed text, so surrounding spaces are left for the parser to judge. Absence and a
// failed parse look alike to the caller.
std::optional<int64_t> option_i64(const OptionMap& o, std::string_view name) {
  const std::string* v = find(o, name);
  if (!v) return std::nullopt;
  auto n = parse_i64(*v);
  if (!n) return std::nullopt;
  return *n;
}

// Answers only whether the text is a number and drops the parsed value. It trims first, which
// option_i64 does not, so the two apply different rules to padded text.
bool option_is_integer(const OptionMap& o, std::string_view name) {
  const std::string* v = find(o, name);
  return v && parse_i64(trim_ws(*v)).ok();
}

// The tw:: qualifier is needed: inside tw::cli this one-argument overload hides the two-argument
// function of the enclosing namespace, and the unqualified call would not compile.
std::vector<std::string> split_list(std::string_view text) { return tw::split_list(text, ','); }

// Keeps nullopt for a missing option; a present value with no usable pieces, such as ",", gives an
// empty list instead. Callers can therefore tell "not given" from "given as nothing".
std::optional<std::vector<std::string>> option_list(const OptionMap& o, std::string_view name) {
  const std::string* v = find(o, name);
  if (!v) return std::nullopt;
  return split_list(*v);
}

// Walks the value once, cutting at ";" and then at the first "=" of each piece. Every entry pushed
// has exactly two strings, key then value, with the value empty when the piece has no "=". A
// present but empty option gives an empty outer list, not nullopt.
std::optional<std::vector<std::vector<std::string>>> option_tags(const OptionMap& o, std::string_view name) {
  const std::string* v = find(o, name);
  if (!v) return std::nullopt;
  std::vector<std::vector<std::string>> out;
  // Views into the stored value avoid copying while scanning; the strings are copied only when an
  // entry is pushed.
  std::string_view rest = *v;
  for (;;) {
    const std::size_t semi = rest.find(';');
    // On the last piece semi is npos, and substr then takes everything that remains.
    std::string_view piece = rest.substr(0, semi);
    // Only the first "=" separates, so "k=v=w" becomes [k, "v=w"].
    const std::size_t eq = piece.find('=');
    std::string_view key = trim_ws(piece.substr(0, eq));
    // The npos test matters: npos + 1 wraps to 0, so without it a piece "e" would become [e, e]
    // instead of [e, ""].
    std::string_view value = eq == std::string_view::npos ? std::string_view() : trim_ws(piece.substr(eq + 1));
    // Drops pieces without a key, which covers ";;", a trailing ";" and "=x".
    if (!key.empty()) out.push_back({std::string(key), std::string(value)});
    // Must come before remove_prefix: with semi at npos, semi + 1 would be 0, nothing would be
    // removed and the loop would never end.
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return out;
}

}  // namespace tw::cli
