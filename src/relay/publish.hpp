// Publishing one signed event to many relays in parallel (one scoped thread per relay), with
// read-back for public events and the NIP-42 authentication probe for gift wraps, and the
// adaptive proof-of-work rule's reading side.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/event.hpp"
#include "crypto/keys.hpp"
#include "db/access.hpp"
#include "db/db.hpp"
#include "relay/connection.hpp"
#include "relay/relays.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

inline constexpr const char* kNoWriteRelays =
    "нет релеев с включённой записью — добавьте релей на вкладке «Релеи»";

// One relay's outcome of a publish.
struct RelayPublishResult {
  std::string url;
  bool publishOk = false;
  std::string publishMessage;
  std::optional<std::string> readBackId;
  bool readBackVerified = false;
  uint64_t latencyMs = 0;
  // A replaceable or addressable event is read back by its address: the id the relay serves
  // there instead of this event (null when it serves this one, none or was not read).
  std::optional<std::string> readBackOther;
  // Why the event was not read back (empty when it was, or when no read-back was asked).
  std::string readBackMessage;
  // Set by the node's publisher: the relay answered OK but does not serve the event, so it is
  // not counted as having published it (publishOk false, publishMessage says why).
  bool notServed = false;
};
// {url, publishOk, publishMessage, readBackId (null when none), readBackVerified, latencyMs,
//  readBackOther (null when none), readBackMessage, notServed}.
OJson to_json(const RelayPublishResult& r);
OJson to_json(const std::vector<RelayPublishResult>& rs);
// Each relay's answer, "адрес: ответ; …" (passwords hidden), for a publish no relay took.
std::string relay_answers_text(const std::vector<RelayPublishResult>& rs);

// What one relay thread is given. The event and the key pair are shared read-only.
struct PublishTarget {
  std::string url;
  const Event* event = nullptr;
  const KeyPair* keys = nullptr;  // present for gift wraps: authenticate first, no read-back
  // After the OK: a replaceable or addressable event (with its "d" tag) is read back by its
  // address (the relay's one event there), any other by its id. publish_to_relays asks it only
  // for kinds read_back_counts.
  bool read_back = false;
  // Public events: when present and the relay answers "auth-required", its challenge is answered
  // and the event sent once more, all before the OK deadline of the first send.
  const KeyPair* auth_keys = nullptr;
};

struct OkReply {
  bool accepted = false;
  std::string text;
};

// Whether an event of this kind is counted by reading it back: a relay may apply a deletion (kind 5)
// without keeping it and keeps no ephemeral event (20000-29999), so those count by the OK alone and
// are not read back.
bool read_back_counts(uint64_t kind);

// Fixed limits of one relay's publish.
inline constexpr std::chrono::milliseconds kPublishConnectTimeout{10000};
inline constexpr std::chrono::milliseconds kPublishOkWindow{10000};
inline constexpr std::chrono::milliseconds kAuthStepTimeout{4000};
// The read-back's own time after the OK, when less of the OK window is left.
inline constexpr std::chrono::milliseconds kReadBackWindow{4000};

// Waits for the OK of event_id; with `challenge`, an AUTH challenge seen meanwhile is kept there.
OkReply await_ok_reply(RelayConnection& c, std::string_view event_id, RelayClock::time_point deadline,
                       std::string* challenge = nullptr);
RelayPublishResult publish_to_relay(const PublishTarget& target);
// Results in relay order; kNoWriteRelays for an empty list (no thread is started).
// auth_keys: see PublishTarget.
Result<std::vector<RelayPublishResult>> publish_to_relays(const std::vector<RelayRow>& relays, const Event& event,
                                                          const KeyPair* keys = nullptr,
                                                          const KeyPair* auth_keys = nullptr);

// The highest "требуется N" found in the results' messages.
std::optional<uint32_t> required_pow_bits(const std::vector<RelayPublishResult>& results);
Status meta_set_pow_bits(Db& db, uint32_t bits);

// Highest proof of work the node accepts from a relay's demand: meta pow_bits_max, default 28
// (never above 256). A demand above it is refused with a message and nothing is stored.
inline constexpr uint32_t kPowBitsMaxDefault = 28;
uint32_t pow_bits_max(Db& db);
Status check_pow_demand(Db& db, uint32_t demanded);

// Write relays of lane public, else all write relays; auth_keys answers relays that take writes only
// after NIP-42 authentication (once per relay).
Result<std::vector<RelayPublishResult>> publish_public(Db& db, const Event& event,
                                                       const KeyPair* auth_keys = nullptr);
// The relays read in one step; the database is not held while they answer.
Result<std::vector<RelayPublishResult>> publish_public(DbAccess& db, const Event& event,
                                                       const KeyPair* auth_keys = nullptr);
Result<std::vector<RelayRow>> public_write_relays(Db& db);

// Write relays of lane private, else all write relays; kNoWriteRelays when none.
Result<std::vector<RelayRow>> private_write_relays(Db& db);

// A rumor for one recipient (a grant, an access request, a chat message), wrapped and
// published with authentication to the private-lane write relays (else all write relays).
struct PrivateWrapRequest {
  const KeyPair* sender = nullptr;
  std::string recipient;  // 64 hex
  std::string content;    // the rumor's content
  bool sender_tag = false;
  uint64_t kind = 30080;
  std::optional<uint64_t> expiry;  // the expiration tag of rumor and wrap
};
struct PrivateWrapPublish {
  Event wrap;  // the wrap published last
  std::vector<RelayPublishResult> relays;
  uint32_t bits = 0;
};
// Bits from the setting pow_bits; one more wrap and publish when every relay refused with a
// higher demand (refused above pow_bits_max).
Result<PrivateWrapPublish> publish_private_wrap(Db& db, const KeyPair& auth_keys, const PrivateWrapRequest& request);
// The relays and bits read in one step, a raised demand stored in another; the database is not
// held while the relays answer.
Result<PrivateWrapPublish> publish_private_wrap(DbAccess& db, const KeyPair& auth_keys,
                                                const PrivateWrapRequest& request);

// The same for a grant: kind 30080, no expiration.
using GrantWrapRequest = PrivateWrapRequest;
using GrantWrapPublish = PrivateWrapPublish;
Result<GrantWrapPublish> publish_grant_wrap(Db& db, const KeyPair& auth_keys, const GrantWrapRequest& request);
Result<GrantWrapPublish> publish_grant_wrap(DbAccess& db, const KeyPair& auth_keys, const GrantWrapRequest& request);

}  // namespace tw
