// twctl's help text and its command table order.
#pragma once
#include <string>
#include <vector>

namespace tw::cli {

// The Russian help text; ends with a newline.
const std::string& usage_text();

// All command names in the order of the help text.
const std::vector<std::string>& command_names();

}  // namespace tw::cli
