// twctl start-up: argument scan, data directory, database, dispatch, printing, exit codes.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bin/twctl/command.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw::cli {

// Outcome of reading the arguments after the help scan.
struct ArgScan {
  std::string command;             // empty when a usage error occurred
  OptionMap options;
  std::optional<std::string> usage_error;  // "лишний аргумент: {}", "не указана команда"
};

// True when there are no arguments or any of them is exactly "-h" or "--help".
bool wants_help(const std::vector<std::string>& args);

// "--name value" pairs (value "true" when none follows or the next begins with "--"),
// and exactly one bare argument as the command.
ArgScan scan_args(const std::vector<std::string>& args);

// Environment lookup: the raw value, none when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);
// A variable counts only when it is set to valid UTF-8.
std::optional<std::string> env_text(const EnvLookup& env, const char* name);

// "--data-dir", TW_DATA_DIR, $XDG_DATA_HOME/ruz.izazover.evov,
// $HOME/.local/share/ruz.izazover.evov, ./tarnwick-node-data. Never fails.
std::filesystem::path resolve_data_dir(const OptionMap& options, const EnvLookup& env = process_env);

// Looks the command up among the registered handlers and runs it.
// Unknown name: "неизвестная команда: {}\n\n{usage}".
Result<Json> run_command(CommandContext& ctx);

// Pretty JSON with a two-space indent and one final newline.
std::string render_result(const Json& value);

// The whole program: writes to standard output and error, returns the exit code (0, 1 or 2).
int run_twctl(const std::vector<std::string>& args);

}  // namespace tw::cli

int twctl_main(int argc, char** argv);
