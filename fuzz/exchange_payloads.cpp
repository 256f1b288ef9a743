// The readers of what a peer sends inside a wrap: access requests, grants, chat messages,
// and the file specs of an approval; each text that reads is written and read again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "chat/chat.hpp"
#include "exchange/access_requests.hpp"
#include "exchange/grant_format.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto p = tw::request_payload_from_json(body)) {
        if (!tw::request_payload_from_json(tw::serialize_request_payload(*p))) __builtin_trap();
      }
      break;
    case 1:
      if (auto p = tw::grant_payload_from_json(body)) {
        auto again = tw::grant_payload_from_json(tw::serialize_grant_payload(*p));
        if (!again || tw::serialize_grant_payload(*again) != tw::serialize_grant_payload(*p)) __builtin_trap();
      }
      break;
    case 2:
      if (auto p = tw::message_payload_from_json(body)) {
        if (!tw::message_payload_from_json(tw::serialize_message_payload(*p))) __builtin_trap();
      }
      break;
    default:
      (void)tw::parse_file_specs(tw::split_list(body, ','));
  }
  return 0;
}
