// NIP-13 proof of work: the signed event whose id has at least `bits` leading zero bits,
// with ["nonce", n, bits] appended. n is the smallest nonce from 0 that meets the target,
// so the same members always give the same event; the search runs on several threads.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/event.hpp"
#include "util/result.hpp"

namespace tw {

struct PowResult {
  Event event;
  uint64_t attempts = 0;  // n + 1; 0 without proof of work
};

// bits 0: plain `sign_event`. bits above 256 cannot be met and are refused
// ("доказательство работы: {} бит недостижимо (не больше 256)").
Result<PowResult> sign_event_pow(const KeyPair& keys, uint64_t kind, Tags tags, std::string content,
                                 uint64_t created_at, uint32_t bits);

// The smallest nonce for the given members; `threads` 0 means all cores. 1 <= bits <= 256.
uint64_t pow_find_nonce(std::string_view pubkey, uint64_t created_at, uint64_t kind, const Tags& tags,
                        std::string_view content, uint32_t bits, unsigned threads = 0);

// Leading zero bits of a hex text (either case); a non-hex character ends the count.
unsigned leading_zero_bits(std::string_view id);

}  // namespace tw
