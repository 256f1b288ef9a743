// Dating the node's replaceable and addressable events: a relay keeps one event per address and,
// of two with the same created_at, the lower id, so a new version is dated after every version of
// the same author, kind and "d" tag that the node has signed or read (and after an own deletion of
// that address), never by waiting for the clock, and never further ahead of the clock than
// kMaxAheadSeconds: a version dated beyond that (a device with a wrong clock) is not followed but
// named.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/event.hpp"
#include "db/db.hpp"

namespace tw {

// How far past the node's clock an event may be dated. Relays commonly refuse events dated more
// than 15 minutes ahead of their own clock (some less); five minutes keeps a run of same-second
// versions in order and leaves ten minutes for a relay's clock to lag the node's.
inline constexpr int64_t kMaxAheadSeconds = 300;

// The newest known version of an address (or the own deletion of it): its time and its event id
// (empty for a deletion, which no version may stand in for), and the relays it was read from
// when the node knows them (password hidden).
struct KnownVersion {
  uint64_t created_at = 0;
  std::string id;
  uint64_t kind = 0;
  std::vector<std::string> relays;
};

// The date of a new event: `created_at`, after `followed` (the newest known version dated within
// the bound); `ahead` holds the newest known version of each address dated beyond it, which
// relays holding it keep preferring.
struct EventDating {
  uint64_t created_at = 0;
  std::optional<KnownVersion> followed;
  std::vector<KnownVersion> ahead;
};

// The dating of a new version of (pubkey, kind, tags) at `now`: one second after the newest known
// version dated before now + kMaxAheadSeconds when that is not earlier than `now`, else `now`.
// `seen` adds versions just read from relays (the same author, kind and "d").
Result<EventDating> date_new_version(Db& db, std::string_view pubkey, uint64_t kind, const Tags& tags, int64_t now,
                                     const std::vector<KnownVersion>& seen = {});
// The dating of a deletion (kind 5) at `now`: the newest known version (within the bound) of each
// own address its "a" tags name when later than `now`, so that the deletion covers them.
Result<EventDating> date_deletion(Db& db, std::string_view pubkey, const Tags& tags, int64_t now,
                                  const std::vector<KnownVersion>& seen = {});
// The warning naming a version dated beyond the bound, for the command's warnings.
std::string ahead_version_warning(const KnownVersion& v);
// One such warning for each version of `dating.ahead`.
std::vector<std::string> ahead_version_warnings(const EventDating& dating);

// The newest version of (pubkey, kind, d) the node knows of: the events table (signed or read,
// with own kind 5 deletions naming the address in an "a" tag), the directory's row of the own
// card and its deletion, the own rating commits and reveals, qualifications and status lists.
// None for a kind that is neither replaceable nor addressable.
Result<std::optional<KnownVersion>> newest_known_version(Db& db, std::string_view pubkey, uint64_t kind,
                                                         const Tags& tags);
// The created_at of date_new_version.
Result<uint64_t> next_created_at(Db& db, std::string_view pubkey, uint64_t kind, const Tags& tags, int64_t now);
// The created_at of date_deletion.
Result<uint64_t> deletion_created_at(Db& db, std::string_view pubkey, const Tags& tags, int64_t now);

}  // namespace tw
