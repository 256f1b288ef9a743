#include "commands/bridge_message.hpp"

#include <fmt/format.h>

namespace tw::app {

Result<BridgeMessage> parse_bridge_message(std::string_view text) {
  ParseLimits limits;
  limits.max_bytes = kBridgeMessageMax;
  TW_TRY(Json v, parse_json(text, limits));
  if (!v.is_object()) return err("bridge message: not an object");
  auto id = v.find("id");
  if (id == v.end() || !id->is_number_unsigned()) return err("bridge message: no call id");
  BridgeMessage m;
  m.id = id->get<uint64_t>();
  auto cmd = v.find("cmd");
  // A name that is not text cannot match any command; it is answered as unknown.
  m.call.command = cmd != v.end() && cmd->is_string() ? cmd->get<std::string>()
                                                      : (cmd == v.end() ? std::string() : dump_compact(*cmd));
  auto bytes = v.find("bytes");
  m.call.bytes = bytes != v.end() && bytes->is_boolean() && bytes->get<bool>();
  auto args = v.find("args");
  if (args != v.end()) m.call.args = std::move(*args);
  return m;
}

std::string bridge_reply_script(uint64_t id, bool ok, const std::string& payload) {
  // A failure travels as a JSON string; a value is already compact JSON.
  const std::string value = ok ? payload : dump_compact(Json(payload));
  return fmt::format("window.__TW__&&window.__TW__._reply({},{},{});", id, ok ? "true" : "false", value);
}

std::string bridge_emit_script(std::string_view event, const std::string& payload) {
  return fmt::format("window.__TW__&&window.__TW__._emit({},{});", dump_compact(Json(std::string(event))), payload);
}

}  // namespace tw::app
