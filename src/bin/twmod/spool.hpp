// The plugin's spool "attestations-pending.jsonl": one decision per line.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tw::twmod {

inline constexpr const char* kSpoolFile = "attestations-pending.jsonl";
// Longest spool line that is parsed; a longer one is skipped without being held.
inline constexpr std::size_t kSpoolLineMax = 16u << 20;

struct Pending {
  int64_t ts = 0;
  std::string target;
  std::string action;
  std::string reason;
  int64_t until = 0;
  uint64_t reports = 0;
  double weight = 0;
  uint64_t reporters = 0;
  std::vector<std::string> evidence;
};

// One line as exactly one JSON object: unknown members ignored, a repeated member or a
// wrong type refused ("missing field `until`", "invalid type: ...").
Result<Pending> parse_pending(std::string_view line);

// True for 64 lower-case hex characters.
bool is_lower_hex64(std::string_view s);

// Splits bytes into lines (line feed; CR LF counts as one), checks UTF-8 and keeps the
// latest valid entry per target. Invalid lines go to `on_skip` with their parse error.
class SpoolReader {
 public:
  explicit SpoolReader(std::function<void(const std::string&)> on_skip) : on_skip_(std::move(on_skip)) {}
  // An error ("stream did not contain valid UTF-8") ends the reading.
  Status feed(std::string_view bytes);
  Status finish();
  // Entries in ascending byte order of target.
  std::vector<Pending> entries() const;
  // Lines whose target was not 64 lower-case hex.
  std::size_t bad_targets() const { return bad_targets_; }

 private:
  Status end_line(bool had_newline);
  Status spill();

  std::function<void(const std::string&)> on_skip_;
  std::string line_;
  bool oversize_ = false;
  std::map<std::string, Pending> by_target_;
  std::size_t bad_targets_ = 0;
};

struct SpoolRead {
  std::vector<Pending> entries;
  std::size_t bad_targets = 0;
};

// Reads the spool file. A file whose metadata cannot be read is an empty spool. Errors:
// "{path}: {error}" when it cannot be opened, the error text when reading fails.
Result<SpoolRead> read_spool(const std::filesystem::path& path, const std::function<void(const std::string&)>& on_skip);

}  // namespace tw::twmod
