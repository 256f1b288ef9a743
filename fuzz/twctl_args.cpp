// Command-line and settings text: argument scan, option readers, role and side words,
// integer parsing. None of them may crash on any input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "actions/settings.hpp"
#include "bin/twctl/frame.hpp"
#include "bin/twctl/options.hpp"
#include "util/num.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Arguments are the input split at NUL bytes.
  std::vector<std::string> args;
  std::size_t start = 0;
  // Runs one step past the last character so that the end of the text closes the final argument:
  // "a", NUL, "b" gives two arguments, a trailing NUL adds an empty one, and empty input gives a
  // single empty argument.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\0') {
      args.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  (void)tw::cli::wants_help(args);
  tw::cli::ArgScan scan = tw::cli::scan_args(args);
  // The names come from the scan itself, so the readers are asked for options that were given and
  // have arbitrary values to interpret, instead of stopping at an absent name. Several readers try
  // the same value, whatever type it was meant to have.
  for (const auto& [name, value] : scan.options) {
    (void)tw::cli::required_option(scan.options, name);
    (void)tw::cli::option_keyword(scan.options, name);
    (void)tw::cli::option_yes_no(scan.options, name);
    (void)tw::cli::option_u64(scan.options, name);
    (void)tw::cli::option_u32(scan.options, name);
    (void)tw::cli::option_i64(scan.options, name);
    (void)tw::cli::option_is_integer(scan.options, name);
    (void)tw::cli::option_list(scan.options, name);
    (void)tw::cli::option_tags(scan.options, name);
    (void)tw::parse_role(value);
    (void)tw::parse_side(value);
  }
  (void)tw::cli::resolve_data_dir(scan.options, [](const char*) { return std::optional<std::string>(); });
  (void)tw::parse_role(text);
  (void)tw::parse_i32(text);
  (void)tw::unicode_lower(text);
  (void)tw::trim_ws(text);
  return 0;
}
