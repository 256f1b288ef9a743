/*
 * Tests the shape of ids, turns a failed test into an error text for the user, and builds and
 * collects refusal lines. The id tests come down to an exact length plus lowercase hex, so
 * uppercase digits fail. RefusalLog guards its list with one mutex, so one thread can take while
 * others add.
 */
#include "peer/ids.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "peer/peer.hpp"
#include "util/encoding.hpp"

namespace tw {

bool is_lower_hex_id(std::string_view s, std::size_t n) { return s.size() == n && is_lower_hex(s); }

bool is_short_id(std::string_view s) { return is_lower_hex_id(s, 16); }
// The length is tested first, so front() is not reached with an empty view.
bool is_file_id(std::string_view s) { return s.size() == 17 && s.front() == 'f' && is_short_id(s.substr(1)); }
bool is_message_id(std::string_view s) { return is_lower_hex_id(s, 32); }

Status check_short_id(std::string_view what, std::string_view id) {
  if (is_short_id(id)) return ok_status();
  return errf("id {} не того вида: нужны 16 строчных шестнадцатеричных цифр", what);
}

Status check_file_id(std::string_view id) {
  if (is_file_id(id)) return ok_status();
  return err("id файла не того вида: нужны «f» и 16 строчных шестнадцатеричных цифр");
}

Status check_message_id(std::string_view id) {
  if (is_message_id(id)) return ok_status();
  return err("id сообщения не того вида: нужны 32 строчные шестнадцатеричные цифры");
}

std::string refusal_text(std::string_view what, std::string_view sender_hex, std::string_view event_id,
                         std::string_view reason) {
  const std::string npub = npub_or_empty(sender_hex);
  return fmt::format("отклонено — {} от {} (событие {}…): {}", what, npub.empty() ? std::string(sender_hex) : npub,
                     event_id.substr(0, 16), reason);
}

void RefusalLog::add(std::string text) {
  std::lock_guard lk(m_);
  if (std::find(texts_.begin(), texts_.end(), text) == texts_.end()) texts_.push_back(std::move(text));
}

// Swaps in an empty list under the lock; a text already taken can be added again afterwards.
std::vector<std::string> RefusalLog::take() {
  std::lock_guard lk(m_);
  return std::exchange(texts_, {});
}

}  // namespace tw
