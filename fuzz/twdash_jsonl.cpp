// twdash's readers of the plugin's files: any bytes as every input file give a dashboard, its
// JSON text and its page, never a crash. The journal's member reader must agree, line by line,
// with the whole-value reader on what parses and on the members it reads.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "bin/twdash/dash.hpp"

namespace {

std::string text_of(const tw::Json& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t ts_of(const tw::Json& v) {
  if (!v.is_object()) return 0;
  auto it = v.find("ts");
  if (it == v.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>() <= INT64_MAX ? static_cast<int64_t>(it->get<uint64_t>()) : 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  return 0;
}

const std::filesystem::path& state_dir() {
  static const std::filesystem::path dir = [] {
    // Memory-backed when available: every run rewrites the four files.
    std::error_code ec;
    std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "tw-fuzz-twdash-XXXXXX").string();
    return std::filesystem::path(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::size_t pos = 0;
  while (pos <= input.size()) {
    std::size_t nl = input.find('\n', pos);
    std::string_view line = input.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    auto fast = tw::twdash::parse_journal_line(line);
    auto full = tw::twdash::parse_value(line);
    if (fast.has_value() != full.has_value()) __builtin_trap();
    if (fast && (fast->ts != ts_of(*full) || fast->action != text_of(*full, "action") ||
                 fast->reason != text_of(*full, "reason") || fast->pubkey != text_of(*full, "pubkey")))
      __builtin_trap();
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }

  const auto& dir = state_dir();
  for (const char* name : {"journal.jsonl", "state.json", "payments-inbox.jsonl", "attestations-published.jsonl"})
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc).write(input.data(), static_cast<std::streamsize>(size));
  tw::twdash::DashOptions o;
  o.state_dir = dir.string();
  o.limit = 3;
  o.window_hours = size % 2 ? INT64_MAX : -1;
  auto d = tw::twdash::build_dashboard(o, static_cast<int64_t>(size) * 1000003 - 500000000);
  (void)tw::twdash::dashboard_json_text(tw::twdash::to_value(d));
  (void)tw::twdash::render_page(d);
  return 0;
}
