// One message of the page's bridge shim: {"id": N, "cmd": "name", "args": {...}} or, for a
// call that carried raw bytes, {"id": N, "cmd": "name", "bytes": true}.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/dispatch.hpp"
#include "util/result.hpp"

namespace tw::app {

inline constexpr std::size_t kBridgeMessageMax = 16u << 20;

struct BridgeMessage {
  uint64_t id = 0;
  Call call;
};

// Fails when the text is not such an object (then no call id is known and nothing answers).
Result<BridgeMessage> parse_bridge_message(std::string_view text);

// The script that answers call `id` in the page: __TW__._reply(id, ok, value).
std::string bridge_reply_script(uint64_t id, bool ok, const std::string& payload);

// The script that hands a UI event to the page's listeners: __TW__._emit(name, payload),
// the payload being compact JSON.
std::string bridge_emit_script(std::string_view event, const std::string& payload);

}  // namespace tw::app
