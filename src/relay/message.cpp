/*
 * Turns a relay's text frame into a named JSON array and builds the arrays a client sends. Parsing
 * guarantees a text as first element; later elements are unchecked, so readers go through the
 * accessors, which tolerate short arrays and wrong types.
 */
#include "relay/message.hpp"

#include "util/text.hpp"

namespace tw {

std::optional<std::string_view> RelayMessage::text_at(std::size_t i) const {
  if (i >= items.size() || !items[i].is_string()) return std::nullopt;
  // The view points into `items` and is valid only while the message lives unchanged.
  return std::string_view(items[i].get_ref<const std::string&>());
}

const Json& RelayMessage::at(std::size_t i) const {
  // Static, so the reference returned for a missing element stays valid.
  static const Json null_value;
  return i < items.size() ? items[i] : null_value;
}

std::optional<RelayMessage> parse_relay_message(std::string_view text) {
  ParseLimits limits;
  limits.refuse_duplicates = false;  // a repeated member keeps its last value
  auto parsed = parse_json(text, limits);
  if (!parsed) return std::nullopt;
  Json& v = *parsed;
  if (!v.is_array() || v.empty() || !v[0].is_string()) return std::nullopt;
  RelayMessage m;
  m.name = v[0].get<std::string>();
  // The relay's own words go on to errors, warnings and the window: controls shown as text.
  const std::size_t said = m.name == "CLOSED" ? 2 : m.name == "OK" ? 3 : m.name == "NOTICE" ? 1 : 0;
  if (said && said < v.size() && v[said].is_string()) v[said] = terminal_text(v[said].get_ref<const std::string&>());
  m.items = std::move(v);
  return m;
}

std::string closed_reason(const RelayMessage& m) {
  auto r = m.text_at(2);
  return r ? std::string(*r) : std::string();
}

bool is_auth_required(std::string_view text) {
  return text.find("auth-required") != std::string_view::npos;
}

bool is_lasting_refusal(std::string_view reason) {
  for (std::string_view prefix : {"invalid:", "blocked:", "restricted:"})
    if (reason.substr(0, prefix.size()) == prefix) return true;
  return false;
}

Json req_message(std::string_view sub_id, const Json& filter) {
  return Json::array({"REQ", std::string(sub_id), filter});
}

Json event_message(const Json& event_value) { return Json::array({"EVENT", event_value}); }

Json auth_message(const Json& event_value) { return Json::array({"AUTH", event_value}); }

Json close_message(std::string_view sub_id) { return Json::array({"CLOSE", std::string(sub_id)}); }

}  // namespace tw
