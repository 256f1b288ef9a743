// NIP-59 seal and gift wrap: a rumor sealed (kind 13) by the sender and wrapped (kind 1059)
// by a one-time key, optionally with the private relay's sender tag and proof of work.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/event.hpp"
#include "crypto/keys.hpp"
#include "util/result.hpp"

namespace tw {

struct UnwrappedRumor {
  std::string sender;  // the seal's pubkey
  uint64_t kind = 0;
  std::string content;
  std::optional<uint64_t> expiration;
};

// recipient: 64 hex of the x-only key, used verbatim in the p tag.
Result<Event> gift_wrap(const KeyPair& sender, std::string_view recipient, uint64_t kind, std::string_view content,
                        uint32_t bits, bool sender_tag, std::optional<uint64_t> expiry);
Result<Event> gift_wrap_chat(const KeyPair& sender, std::string_view recipient, std::string_view content,
                             uint32_t bits, bool sender_tag, uint64_t expiry);                   // kind 14
Result<Event> gift_wrap_request(const KeyPair& sender, std::string_view recipient, std::string_view content,
                                uint32_t bits, bool sender_tag);                                 // kind 30079
Result<Event> gift_wrap_grant(const KeyPair& sender, std::string_view recipient, std::string_view content,
                              uint32_t bits, bool sender_tag);                                   // kind 30080

// [["expiration", t]] or no tag.
Tags expiration_tags(std::optional<uint64_t> expiry);

// ["vezadido-diva", sender key, BIP-340 signature of SHA-256 of the three-line text].
std::vector<std::string> private_relay_auth_tag(const KeyPair& sender, std::string_view wrap_pubkey,
                                                std::string_view recipient, uint64_t wrap_created_at);
// The text the sender tag signs.
std::string private_relay_auth_text(std::string_view wrap_pubkey, std::string_view recipient,
                                    uint64_t wrap_created_at);

Result<UnwrappedRumor> gift_unwrap(const KeyPair& own, const Event& wrap);

}  // namespace tw
