// Probe address of a relay URL typed by the user: any text gives a host and port without
// reading past the text; the host is a piece of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "relay/probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  tw::ProbeAddress a = tw::relay_probe_address(url);
  if (a.host.size() > url.size() || url.find(a.host) == std::string_view::npos) std::abort();
  return 0;
}
