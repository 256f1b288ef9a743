// Moderation attestations (kind 30078): building, signing, publishing with read-back, the
// publication log and the publication state.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "context.hpp"
#include "crypto/event.hpp"
#include "spool.hpp"

namespace tw::twmod {

inline constexpr uint64_t kAttestationKind = 30078;
inline constexpr const char* kClientTag = "tarnwick-twmod/0.19.2";
inline constexpr std::size_t kMaxEvidence = 5;

Tags attestation_tags(const Pending& p);
// Compact content with the members in byte order; `relay` is the first publication relay.
std::string attestation_content(const Pending& p, std::string_view relay);
Event build_attestation(const KeyPair& key, const Pending& p, std::string_view relay, int64_t now);

// Publishes the entries in order (skip rules, dry run, log, state) and writes the state file.
// The number of attestations that reached at least one relay; "{path}: {error}" when the
// state file could not be written.
Result<uint64_t> publish_attestations(Context& ctx, const std::vector<Pending>& entries);

}  // namespace tw::twmod
