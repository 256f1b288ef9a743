// The shapes of the ids nodes make (grants, requests, packs, files, chunks, chat messages). An id
// a node receives from a peer is checked against its shape where the message is read; a message
// that fails is refused and named for the user.
#pragma once
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tw {

// `n` lowercase hex digits exactly.
bool is_lower_hex_id(std::string_view s, std::size_t n);
// Grant, request and pack ids: 16 lowercase hex digits.
bool is_short_id(std::string_view s);
// File ids: "f" and 16 lowercase hex digits.
bool is_file_id(std::string_view s);
// Chat message ids: 32 lowercase hex digits.
bool is_message_id(std::string_view s);

// "id {what} не того вида: нужны 16 строчных шестнадцатеричных цифр" and the like.
Status check_short_id(std::string_view what, std::string_view id);
Status check_file_id(std::string_view id);
Status check_message_id(std::string_view id);

// The line that names a refused message by its sender and the event that carried it:
// "отклонено — {what} от {npub} (событие {first 16 of the id}…): {reason}".
std::string refusal_text(std::string_view what, std::string_view sender_hex, std::string_view event_id,
                         std::string_view reason);

// Refusals of one fetch, from every relay thread; each text once, in the order first seen.
class RefusalLog {
 public:
  void add(std::string text);
  std::vector<std::string> take();

 private:
  std::mutex m_;
  std::vector<std::string> texts_;
};

}  // namespace tw
