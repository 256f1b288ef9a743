// A fresh directory under the system temp folder, removed with its contents at the end
// of the test (owner rights are restored first, for tests that take them away).
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace twtest {

struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& prefix = "tw-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

}  // namespace twtest
