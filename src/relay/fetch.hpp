// One-shot fetches from one relay: with NIP-42 authentication (relay_fetch) or plain
// (relay_fetch_multi), the fetch of one author's cards, and the NIP-42 AUTH event.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/event.hpp"
#include "crypto/keys.hpp"
#include "relay/connection.hpp"
#include "relay/relays.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

// An event as received, with the outcome of verify_event.
struct FetchedEvent {
  Event event;
  bool verified = false;
};

// Kind 22242 with ["relay", url] and ["challenge", challenge]; the relay tag takes the trimmed
// ZEZIVIVO_RADI_RUVIR_IDU when it is set and not blank, else the url without its user information.
Result<Event> build_auth_event(const KeyPair& keys, std::string_view relay_url, std::string_view challenge);

// Sends ["REQ", "tw-<unix ms>", filter] and reads until EOSE, the deadline (now + timeout after
// connecting) or a failure; answers one AUTH challenge and repeats the request.
// Result: newest first (stable), an event equal to the one before it dropped.
Result<std::vector<FetchedEvent>> relay_fetch(std::string_view url, const Json& filter,
                                              std::chrono::milliseconds timeout, const KeyPair& keys,
                                              bool require_eose);
// The plain form: AUTH is skipped and any CLOSED ends the fetch normally.
Result<std::vector<FetchedEvent>> relay_fetch_multi(std::string_view url, const Json& filter,
                                                    std::chrono::milliseconds timeout, bool require_eose);

// How a fetch that did not fail ended (Budget: it stopped at its byte cap).
enum class FetchEnd { Eose, Timeout, Closed, Budget };
// Why a fetch that ended so may hold less than the relay has (Russian); empty after EOSE.
// `timeout` is the fetch's own, `closed` the relay's reason with its CLOSED.
std::string fetch_end_text(FetchEnd end, std::chrono::milliseconds timeout, std::string_view closed = {});
// The plain form that also tells how it ended (the directory prunes only after EOSE) and, after
// a CLOSED, the relay's reason (`closed`, when given).
Result<std::vector<FetchedEvent>> relay_fetch_multi(std::string_view url, const Json& filter,
                                                    std::chrono::milliseconds timeout, bool require_eose,
                                                    FetchEnd* end, std::string* closed = nullptr);

// The form for public reads of a relay that may ask NIP-42: with `keys` the relay's AUTH
// challenge is answered once and the request sent again (an "auth-required" CLOSED before it
// only waits for it; one after it fails the read at the deadline with its reason); any other
// CLOSED, or an "auth-required" one without keys, ends the read with `end` Closed and the reason.
class VerifyPool;
Result<std::vector<FetchedEvent>> relay_fetch_open(std::string_view url, const Json& filter,
                                                   std::chrono::milliseconds timeout, const KeyPair* keys,
                                                   FetchEnd& end, std::string* closed = nullptr,
                                                   VerifyPool* pool = nullptr);

// One page of gift wraps: the authenticated form that never fails for want of EOSE but tells
// how it ended, and stops reading once the EVENT messages passed `max_bytes` (their bytes are
// added to `*bytes`).
Result<std::vector<FetchedEvent>> relay_fetch_page(std::string_view url, const Json& filter,
                                                   std::chrono::milliseconds timeout, const KeyPair& keys,
                                                   uint64_t max_bytes, FetchEnd& end, uint64_t& bytes);

// The same with the checks of verify_event done on `pool` while the relay is still read.
Result<std::vector<FetchedEvent>> relay_fetch_multi(std::string_view url, const Json& filter,
                                                    std::chrono::milliseconds timeout, bool require_eose,
                                                    FetchEnd* end, VerifyPool& pool, std::string* closed = nullptr);

// Kind 0 events of one author (64 hex), without EOSE required; `end` tells how it ended. With
// `keys` the relay's NIP-42 is answered (relay_fetch_open); the time-out is 10 s unless given.
Result<std::vector<FetchedEvent>> fetch_author_cards(std::string_view url, std::string_view author,
                                                     FetchEnd* end = nullptr, std::string* closed = nullptr,
                                                     const KeyPair* keys = nullptr,
                                                     std::optional<std::chrono::milliseconds> timeout = std::nullopt);

struct AuthorCardsReport {
  std::string url;
  std::vector<FetchedEvent> events;  // empty on failure
  std::optional<std::string> error;
  std::optional<std::string> cut;    // read, but ended before EOSE: why (fetch_end_text)
};
// Thread bodies of the own-card fetches. The read is asked again in each polling stage, with
// its time-out, until it ends with EOSE (without stages: one read of 10 s, without a key).
AuthorCardsReport author_cards_report(const std::string& url, const std::string& author);
AuthorCardsReport author_cards_report(const std::string& url, const std::string& author,
                                      const std::vector<PollStage>& stages, const KeyPair* keys);
std::vector<FetchedEvent> author_cards_or_empty(const std::string& url, const std::string& author);

// The budget minus the time since `start`; none when negative or below 150 ms.
std::optional<std::chrono::nanoseconds> time_left(RelayClock::time_point start, std::chrono::nanoseconds budget);

}  // namespace tw
