// Partner exchange: pull a partner relay's attestations and republish the new ones.
#pragma once
#include <string>

#include "context.hpp"
#include "crypto/event.hpp"

namespace tw::twmod {

inline constexpr int64_t kFetchedKeepSeconds = 2592000;  // 30 days

// True for an expiration or expires tag whose value is a decimal integer in (0, now).
bool is_expired(const Event& ev, int64_t now);
// True when the event carries the anti-spam parameters tag of an attestation.
bool has_params_tag(const Event& ev);

// One partner: pull, skip, republish, forget entries older than 30 days, write the state.
void exchange_with_peer(Context& ctx, const std::string& peer);

}  // namespace tw::twmod
