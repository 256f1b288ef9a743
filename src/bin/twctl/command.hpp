// twctl's command frame: the context a handler gets and how handlers register.
#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw::cli {

using OptionMap = std::map<std::string, std::string>;

struct CommandContext {
  std::string command;
  Db& db;
  std::filesystem::path data_dir;
  OptionMap options;
};

using Handler = std::function<Result<Json>(CommandContext&)>;

// Each command file registers its handlers at start-up:
//   static const tw::cli::Registrar reg_x("identity-status", handler);
struct Registrar {
  Registrar(const char* name, Handler h);
};

// Lines for the user beside the result: "предупреждение: {line}" on standard error.
void print_warnings(const std::vector<std::string>& lines);

// The registered handlers by name.
const std::map<std::string, Handler>& command_table();

}  // namespace tw::cli
