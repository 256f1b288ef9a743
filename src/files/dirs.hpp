// Output folders chosen by the user (bundle exports, fetched files).
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace tw {

// Creates `dir` with its missing parents (0777 before the umask).
std::error_code create_folder_with_parents(const std::filesystem::path& dir);

// None when the folder was created or already existed, else "каталог {}: {}".
std::optional<std::string> directory_error(const std::error_code& outcome, const std::filesystem::path& dir);

}  // namespace tw
