// Argument binding of one bridge call: each parameter is read from the call's JSON object
// under its camelCase key. Failures name the key and the command:
//   "invalid args `{key}` for command `{cmd}`: {cause}".
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tw::app {

class Args {
 public:
  // `args` is the call's argument value; `bytes` marks a call that carried raw bytes.
  Args(std::string command, Json args, bool bytes = false);

  const std::string& command() const { return command_; }

  Result<std::string> text(const char* key) const;
  Result<int64_t> i64(const char* key) const;
  Result<uint64_t> u64(const char* key) const;
  Result<uint32_t> u32(const char* key) const;
  Result<bool> boolean(const char* key) const;
  Result<double> number(const char* key) const;  // any JSON number, read as a double
  Result<Json> object(const char* key) const;  // a record: any object

  // Optional parameters: a missing key and null are the same.
  Result<std::optional<std::string>> opt_text(const char* key) const;
  Result<std::optional<int64_t>> opt_i64(const char* key) const;
  Result<std::optional<uint64_t>> opt_u64(const char* key) const;
  Result<std::optional<uint32_t>> opt_u32(const char* key) const;
  Result<std::optional<bool>> opt_bool(const char* key) const;

  // An argument failure for `key` with the given cause (for record readers).
  Error fail(const char* key, const std::string& cause) const;

 private:
  template <class T, class F>
  Result<T> required(const char* key, F read) const;
  template <class T, class F>
  Result<std::optional<T>> optional(const char* key, F read) const;

  std::string command_;
  Json args_;
  bool bytes_;
};

}  // namespace tw::app
