// Option readers of twctl handlers. Values are text; each reader converts by its own rule.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bin/twctl/command.hpp"
#include "util/result.hpp"

namespace tw::cli {

// The value; absent or empty: "нужна опция --{name}".
Result<std::string> required_option(const OptionMap& o, std::string_view name);
// The value verbatim, none when absent.
std::optional<std::string> option_text(const OptionMap& o, std::string_view name);
// The value verbatim, none when absent or blank.
std::optional<std::string> option_non_blank(const OptionMap& o, std::string_view name);
// The value trimmed and lower-cased, none when absent.
std::optional<std::string> option_keyword(const OptionMap& o, std::string_view name);
// Present at all, whatever the value (also "false").
bool option_present(const OptionMap& o, std::string_view name);
// Present and the value is not exactly "false".
bool option_flag(const OptionMap& o, std::string_view name);
// None when absent; true for "true", "да", "yes", "1" (trimmed, lower-cased), else false.
std::optional<bool> option_yes_no(const OptionMap& o, std::string_view name);
// The value verbatim as decimal digits with an optional "+"; none when absent or not such a number.
std::optional<uint64_t> option_u64(const OptionMap& o, std::string_view name);
// The trimmed value parsed likewise; none when absent, not a number or above 4294967295.
std::optional<uint32_t> option_u32(const OptionMap& o, std::string_view name);
// The value verbatim as an optional sign and decimal digits; none when absent or not such a number.
std::optional<int64_t> option_i64(const OptionMap& o, std::string_view name);
// Present and the trimmed value is a signed 64-bit number.
bool option_is_integer(const OptionMap& o, std::string_view name);
// The value split at ",", pieces trimmed, empty pieces dropped; none when absent.
std::optional<std::vector<std::string>> option_list(const OptionMap& o, std::string_view name);
// The same splitting of a text already read.
std::vector<std::string> split_list(std::string_view text);
// "a=b; c = d;;e;=x" -> [a, b], [c, d], [e, ""]; none when absent.
std::optional<std::vector<std::vector<std::string>>> option_tags(const OptionMap& o, std::string_view name);

// The same readers over a handler's context.
inline Result<std::string> required_option(const CommandContext& c, std::string_view n) { return required_option(c.options, n); }
inline std::optional<std::string> option_text(const CommandContext& c, std::string_view n) { return option_text(c.options, n); }
inline std::optional<std::string> option_non_blank(const CommandContext& c, std::string_view n) { return option_non_blank(c.options, n); }
inline std::optional<std::string> option_keyword(const CommandContext& c, std::string_view n) { return option_keyword(c.options, n); }
inline bool option_present(const CommandContext& c, std::string_view n) { return option_present(c.options, n); }
inline bool option_flag(const CommandContext& c, std::string_view n) { return option_flag(c.options, n); }
inline std::optional<bool> option_yes_no(const CommandContext& c, std::string_view n) { return option_yes_no(c.options, n); }
inline std::optional<uint64_t> option_u64(const CommandContext& c, std::string_view n) { return option_u64(c.options, n); }
inline std::optional<uint32_t> option_u32(const CommandContext& c, std::string_view n) { return option_u32(c.options, n); }
inline std::optional<int64_t> option_i64(const CommandContext& c, std::string_view n) { return option_i64(c.options, n); }
inline bool option_is_integer(const CommandContext& c, std::string_view n) { return option_is_integer(c.options, n); }
inline std::optional<std::vector<std::string>> option_list(const CommandContext& c, std::string_view n) { return option_list(c.options, n); }
inline std::optional<std::vector<std::vector<std::string>>> option_tags(const CommandContext& c, std::string_view n) { return option_tags(c.options, n); }

}  // namespace tw::cli
