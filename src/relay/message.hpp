// Relay messages: recognising what a relay sent, and building what the client sends.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace tw {

// One message from a relay: a JSON array whose first element is a text (its name).
struct RelayMessage {
  std::string name;  // "EVENT", "EOSE", "OK", "AUTH", "CLOSED", "NOTICE", ...
  Json items;        // the whole array, name included

  std::size_t size() const { return items.size(); }
  // The element at `i` when it is a JSON string.
  std::optional<std::string_view> text_at(std::size_t i) const;
  // The element at `i`, or null when the array is shorter.
  const Json& at(std::size_t i) const;
};

// Reads one text frame. Not JSON, not an array, an empty array or a first element that is
// not a text: none (the frame is skipped without a word). The relay's words (the reason of
// CLOSED and OK, the text of NOTICE) come with controls and bytes that are not UTF-8 written
// out as `terminal_text` does, so no error or page built on them carries a raw control.
std::optional<RelayMessage> parse_relay_message(std::string_view text);

// CLOSED's reason: the third element when it is a text, else empty.
std::string closed_reason(const RelayMessage& m);

// True when the text contains "auth-required" anywhere (NIP-42 prefix of OK and CLOSED).
bool is_auth_required(std::string_view text);

// True when an OK's reason starts with a machine-readable prefix of a refusal that sending the
// same event again cannot change: "invalid:", "blocked:" or "restricted:" (NIP-01). Any other
// answer ("rate-limited:", "error:", "auth-required:", none, a text of ours) may pass later.
bool is_lasting_refusal(std::string_view reason);

// Client messages (generic values, written compactly).
Json req_message(std::string_view sub_id, const Json& filter);
Json event_message(const Json& event_value);
Json auth_message(const Json& event_value);
Json close_message(std::string_view sub_id);

}  // namespace tw
