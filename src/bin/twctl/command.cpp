#include "bin/twctl/command.hpp"

namespace tw::cli {
namespace {
std::map<std::string, Handler>& table() {
  static std::map<std::string, Handler> t;
  return t;
}
}  // namespace

Registrar::Registrar(const char* name, Handler h) { table()[name] = std::move(h); }

const std::map<std::string, Handler>& command_table() { return table(); }

}  // namespace tw::cli
