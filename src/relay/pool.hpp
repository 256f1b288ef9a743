// One connection per relay (and identity) in the process, shared by every read and the live
// watch that use it: a link. Each user joins the link as a client; the link's own thread does
// all the socket work and hands each client what is its own.
//
// - Requests go out as the relay allows: at most `limitation.max_subscriptions` open at once
//   where the relay's NIP-11 document gives one, fewer once a refusal shows the limit (a CLOSED
//   or NOTICE saying so, or requests left silent while the relay answers others). A request
//   beyond the limit waits for a place; waiting is no failure and no attempt. A "rate-limited:"
//   refusal is asked again after a pause, and later requests are spaced out.
// - A request the relay may have dropped without a word is asked once more under another id
//   while the first stays heard: whichever answers first is taken.
// - NIP-42 is the link's: one AUTH a connection, signed with the newest challenge, and once
//   more with a newer one after a refusal.
// - A lost connection is told to every client with whether it had answered a request; the
//   link opens a new one when a request asks for it.
// - A request that waits while a watch's subscriptions, which never end, hold every place the
//   relay allows is told so (Crowded): a read then asks on a connection of its own.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "crypto/keys.hpp"
#include "relay/connection.hpp"
#include "relay/message.hpp"
#include "util/json.hpp"

namespace tw {

// What a client of a link receives.
struct LinkItem {
  enum class Kind {
    Frame,          // a relay message for the client (its subscription id as the client gave it)
    Sent,           // a request went out (`sub`; `after_auth`: the connection had taken an AUTH)
    Challenge,      // an AUTH challenge is known on the connection and no AUTH went out yet
    AuthOk,         // the connection took an AUTH
    AuthRefused,    // the relay refused the connection's AUTH (`text`: why)
    Lost,           // the connection ended (`text`, `closed_text`, `answered`)
    ConnectFailed,  // the connection could not be opened; the client's waiting requests are gone
    Crowded,        // a request waits while every place the relay allows is held by a live watch's
  };
  Kind kind = Kind::Frame;
  std::optional<RelayMessage> msg;  // Frame
  std::size_t bytes = 0;            // Frame: its size as received
  std::string sub;                  // Frame (of a subscription), Sent
  std::string text;                 // Challenge, AuthRefused, Lost, ConnectFailed
  std::string closed_text;          // Lost: with the peer's end of the stream read as a close
  bool after_auth = false;          // Sent
  bool answered = false;            // Lost: the relay had answered a request on it (EOSE, CLOSED)
};

class RelayLink;

// One user's side of a link. Not shared between threads. Dropping it closes its requests still
// open on the relay; the last client of a link closes the connection.
class LinkClient {
 public:
  ~LinkClient();
  LinkClient(const LinkClient&) = delete;
  LinkClient& operator=(const LinkClient&) = delete;

  // The next item, waiting until `deadline` at the latest (none then).
  std::optional<LinkItem> next(RelayClock::time_point deadline);
  // Asks the relay for `sub` (the client's own id; a request of that id still waiting or open
  // is asked again). The connection is opened when needed, given `connect_timeout`.
  void request(const std::string& sub, const Json& filter, std::chrono::milliseconds connect_timeout);
  // Ends `sub`: CLOSE on the relay when it is open there, or out of the queue.
  void close(const std::string& sub);
  // Signs in with the connection's newest challenge unless an AUTH already went out on it;
  // the outcome comes as AuthOk or AuthRefused (at once when it is known).
  void sign_in(const KeyPair& keys);
  // Sends a message as it is (the watch's own AUTH: the link keeps one a connection and answers
  // a second with the first's outcome).
  void send(const Json& message);
  void ping();
  // Whether the current connection has taken an AUTH.
  bool authed() const;

 private:
  friend class RelayLink;
  friend std::unique_ptr<LinkClient> relay_link_join(const std::string& url, const std::string& identity, bool raw);
  explicit LinkClient(std::shared_ptr<RelayLink> link, bool raw);
  struct Box;
  std::shared_ptr<RelayLink> link_;
  std::shared_ptr<Box> box_;
};

// The identity of the link a read takes when the shared one is crowded.
std::string relay_link_own_identity(const std::string& identity);

// Joins the link of (url, identity), opening none yet. `identity` keeps apart users that sign in
// as different keys (the public key, or a token of a key not yet derived; empty without a
// key). A `raw` client gets the relay's AUTH and OK messages as frames (the watch); any other
// gets the Challenge, AuthOk and AuthRefused items.
std::unique_ptr<LinkClient> relay_link_join(const std::string& url, const std::string& identity, bool raw = false);

// The most subscriptions a NIP-11 document allows open at once, when it says.
std::optional<std::size_t> relay_info_max_subscriptions(std::string_view document);

// True for a refusal (a CLOSED reason or a NOTICE) that speaks of too many subscriptions.
bool is_subscription_limit_refusal(std::string_view text);
// True for a refusal that asks the client to slow down ("rate-limited:" or such a NOTICE).
bool is_rate_limit_refusal(std::string_view text);

}  // namespace tw
