// Relay message parser: any text frame must give a message or nothing, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "relay/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = tw::parse_relay_message(text)) {
    (void)m->text_at(1);
    (void)m->at(2);
    (void)tw::closed_reason(*m);
    (void)tw::is_auth_required(text);
  }
  return 0;
}
