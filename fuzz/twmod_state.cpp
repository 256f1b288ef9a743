// twmod's state readers on arbitrary text: whatever they accept writes back to the same state.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bin/twmod/state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto s = tw::twmod::parse_published_state(text)) {
    auto again = tw::twmod::parse_published_state(tw::twmod::published_state_text(*s));
    if (!again || again->entries != s->entries) __builtin_trap();
  }
  if (auto f = tw::twmod::parse_fetched_state(text)) {
    auto again = tw::twmod::parse_fetched_state(tw::twmod::fetched_state_text(*f));
    if (!again || again->entries != f->entries) __builtin_trap();
  }
  return 0;
}
