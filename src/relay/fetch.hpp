// One-shot fetches from one relay: with NIP-42 authentication (relay_fetch) or plain
// (relay_fetch_multi), the fetch of one author's cards, and the NIP-42 AUTH event.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <thread>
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

// The node's key for a relay's NIP-42: none, one at hand, or one derived on a thread of its own
// from the moment the source is made (a failure is kept and given to every ask). Shared by the
// threads of one read; `get` waits for the derivation.
class KeySource {
 public:
  KeySource() = default;
  explicit KeySource(const KeyPair* ready) : ready_(ready) {}
  explicit KeySource(std::function<Result<KeyPair>()> derive);
  ~KeySource();
  KeySource(const KeySource&) = delete;
  KeySource& operator=(const KeySource&) = delete;
  bool present() const { return ready_ != nullptr || deriving_; }
  Result<const KeyPair*> get();
  // What keeps the users of different keys on different relay connections: the public key of
  // a key at hand, a mark of this source for one being derived, empty without a key.
  std::string identity() const;

 private:
  const KeyPair* ready_ = nullptr;
  bool deriving_ = false;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::optional<KeyPair> own_;
  std::optional<std::string> failed_;
  std::thread worker_;
};

// A key for a read: none, a key at hand, or a source (taken by pointer, not owned).
class ReadKey {
 public:
  ReadKey(std::nullptr_t = nullptr) {}
  ReadKey(const KeyPair* keys) : ready_(keys) {}
  ReadKey(KeySource* source) : source_(source) {}
  bool present() const { return ready_ != nullptr || (source_ != nullptr && source_->present()); }
  const KeyPair* ready() const { return ready_; }
  KeySource* source() const { return source_; }

 private:
  const KeyPair* ready_ = nullptr;
  KeySource* source_ = nullptr;
};

// The source a session is given for a ReadKey (none when it has no key).
class ReadKeySource {
 public:
  explicit ReadKeySource(ReadKey k) : local_(k.ready()), ptr_(k.source() ? k.source() : (k.ready() ? &local_ : nullptr)) {}
  ReadKeySource(const ReadKeySource&) = delete;
  ReadKeySource& operator=(const ReadKeySource&) = delete;
  KeySource* get() const { return ptr_; }

 private:
  KeySource local_;
  KeySource* ptr_;
};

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
// Thread bodies of the own-card fetches: one request within the polling stages' whole time
// (read_staged; without stages: one read of 10 s, without a key). With `keys` a relay that
// refuses it for want of NIP-42 is answered.
AuthorCardsReport author_cards_report(const std::string& url, const std::string& author);
AuthorCardsReport author_cards_report(const std::string& url, const std::string& author,
                                      const std::vector<PollStage>& stages, ReadKey keys);
std::vector<FetchedEvent> author_cards_or_empty(const std::string& url, const std::string& author);

// The budget minus the time since `start` (at `now`); none when negative or below 150 ms.
std::optional<std::chrono::nanoseconds> time_left(RelayClock::time_point start, std::chrono::nanoseconds budget,
                                                  RelayClock::time_point now);
std::optional<std::chrono::nanoseconds> time_left(RelayClock::time_point start, std::chrono::nanoseconds budget);

}  // namespace tw
