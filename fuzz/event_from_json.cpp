// Event reader and verifier on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/event.hpp"

// Parses the input as an event and, when that succeeds, verifies it and writes it back out as JSON
// in two ways.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ev = tw::event_from_json(text);
  if (ev) {
    (void)tw::verify_event(*ev);
    (void)tw::event_to_json(*ev);
    (void)tw::dump_compact(tw::event_to_value(*ev));
  }
  return 0;
}
