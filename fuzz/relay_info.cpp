// A relay's NIP-11 document and its refusal texts: any bytes give a limit or none, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "relay/pool.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto n = tw::relay_info_max_subscriptions(text)) {
    if (*n == 0) __builtin_trap();
  }
  (void)tw::is_subscription_limit_refusal(text);
  (void)tw::is_rate_limit_refusal(text);
  return 0;
}
