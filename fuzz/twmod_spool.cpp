// twmod's spool reader on arbitrary bytes, fed in pieces whose sizes come from the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bin/twmod/spool.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Pieces are 1 to 64 bytes long (a first byte of 64 gives 1 again), so the step is never zero
  // and the feeding loop ends.
  std::size_t piece = 1 + data[0] % 64;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t skipped = 0;
  tw::twmod::SpoolReader reader([&](const std::string&) { ++skipped; });
  for (std::size_t i = 0; i < text.size(); i += piece)
    if (!reader.feed(text.substr(i, piece))) return 0;
  if (!reader.finish()) return 0;
  std::string last;
  for (const auto& p : reader.entries()) {
    // Targets must rise strictly, which also rules out duplicates; the empty check lets the first
    // entry through.
    if (!tw::twmod::is_lower_hex64(p.target) || (!last.empty() && p.target <= last)) __builtin_trap();
    last = p.target;
  }
  (void)tw::twmod::parse_pending(text);
  return 0;
}
