// One node per data directory. The node holds "node.lock" there for its whole life (flock:
// a killed node releases it) and listens on "node.sock"; a later start on the same directory
// finds the lock taken, asks the running node through the socket to show its window, and ends.
#pragma once
#include <filesystem>
#include <optional>

#include "main/shell.hpp"
#include "util/result.hpp"

namespace tw::shell {

inline constexpr const char* kInstanceLockName = "node.lock";
inline constexpr const char* kInstanceSocketName = "node.sock";

// The running node's side: the held lock and the socket that shows its window.
struct InstanceHold {
  Shell* shell = nullptr;  // set once the window exists; a request before then waits in the backlog
};

// Takes the data directory (which must exist) for this process until it ends; none when
// another node holds it. A socket that cannot be opened goes to `warning`: the node still runs,
// and a later start then only says that it does.
Result<std::optional<InstanceHold*>> hold_data_dir(const std::filesystem::path& data_dir, std::string& warning);

// Asks the node that holds `data_dir` to show its window; the error says why it did not answer.
Status show_running_node(const std::filesystem::path& data_dir);

}  // namespace tw::shell
