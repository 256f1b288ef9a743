// Dating the node's replaceable and addressable events: a relay keeps one event per address and,
// of two with the same created_at, the lower id, so a new version is dated after every version of
// the same author, kind and "d" tag that the node has signed or read (and after an own deletion of
// that address), never by waiting for the clock.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/event.hpp"
#include "db/db.hpp"

namespace tw {

// The newest known version of an address (or the own deletion of it): its time and its event id
// (empty for a deletion, which no version may stand in for).
struct KnownVersion {
  uint64_t created_at = 0;
  std::string id;
};

// The newest version of (pubkey, kind, d) the node knows of: the events table (signed or read,
// with own kind 5 deletions naming the address in an "a" tag), the directory's row of the own
// card and its deletion, the own rating commits and reveals, qualifications and status lists.
// None for a kind that is neither replaceable nor addressable.
Result<std::optional<KnownVersion>> newest_known_version(Db& db, std::string_view pubkey, uint64_t kind,
                                                         const Tags& tags);
// The created_at of a new event: `now`, or for a replaceable or addressable kind one second after
// the newest known version when that is not earlier than `now` (saturating).
Result<uint64_t> next_created_at(Db& db, std::string_view pubkey, uint64_t kind, const Tags& tags, int64_t now);
// The created_at of a deletion (kind 5): `now`, or the newest known version of each address its
// "a" tags name when later, so that the deletion covers them.
Result<uint64_t> deletion_created_at(Db& db, std::string_view pubkey, const Tags& tags, int64_t now);

}  // namespace tw
