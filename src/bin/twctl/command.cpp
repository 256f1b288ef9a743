#include "bin/twctl/command.hpp"

#include <cstdio>

#include "util/text.hpp"

namespace tw::cli {
namespace {
std::map<std::string, Handler>& table() {
  static std::map<std::string, Handler> t;
  return t;
}
}  // namespace

Registrar::Registrar(const char* name, Handler h) { table()[name] = std::move(h); }

const std::map<std::string, Handler>& command_table() { return table(); }

void print_warnings(const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    const std::string text = "предупреждение: " + terminal_text(l) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  std::fflush(stderr);
}

}  // namespace tw::cli
