// twmod's command line: the options, the usage text and the parser.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tw::twmod {

inline constexpr const char* kDefaultRelay = "ws://127.0.0.1:7777";

struct TwmodOptions {
  std::string state_dir = ".";
  std::vector<std::string> relays{kDefaultRelay};
  std::vector<std::string> peers;
  std::optional<std::string> key_file;
  std::optional<std::string> nsec;
  std::optional<std::string> keystore_dir;
  std::optional<std::string> password;
  std::optional<std::string> manual_target;  // lower-cased, 64 hex
  std::optional<std::string> action;
  std::optional<std::string> reason;
  std::optional<int64_t> until;
  uint64_t interval = 60;
  bool fetch_only = false;
  bool once = false;
  bool dry_run = false;
  bool json = false;
  bool all = false;

  TwmodOptions() = default;
  TwmodOptions(const TwmodOptions&) = delete;
  TwmodOptions& operator=(const TwmodOptions&) = delete;
  TwmodOptions(TwmodOptions&&) = default;
  TwmodOptions& operator=(TwmodOptions&&) = default;
  ~TwmodOptions();  // wipes the secret and the password

  // One pass, then exit.
  bool single_pass() const { return once || dry_run || manual_target.has_value(); }
};

// The fixed usage text, ending with a line break.
const std::string& usage_text();

struct ParsedArgs {
  enum class Kind { Run, Help, UsageError } kind = Kind::Run;
  TwmodOptions options;
  std::string error;  // for UsageError
};

// The arguments after the program name.
ParsedArgs parse_args(const std::vector<std::string>& args);

}  // namespace tw::twmod
