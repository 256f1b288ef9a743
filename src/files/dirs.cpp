/*
 * Creates an output folder and puts a failure into words for the user.
 */
#include "files/dirs.hpp"

#include <fmt/format.h>

#include "util/fs.hpp"

namespace tw {

std::error_code create_folder_with_parents(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The path may exist as something other than a folder; an error from is_directory itself is
  // kept.
  if (!ec && !std::filesystem::is_directory(dir, ec) && !ec)
    ec = std::make_error_code(std::errc::not_a_directory);
  return ec;
}

std::optional<std::string> directory_error(const std::error_code& outcome, const std::filesystem::path& dir) {
  if (!outcome) return std::nullopt;
  return fmt::format("каталог {}: {}", dir.string(), error_code_text(outcome));
}

}  // namespace tw
