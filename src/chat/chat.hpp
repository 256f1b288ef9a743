// Chat: kind 14 rumors in gift wraps to the peer and to the own key (the self-copy), the
// messages journal with expiry, conversations, read marks and the lifetime setting.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/event.hpp"
#include "db/access.hpp"
#include "db/db.hpp"
#include "nip59/gift_wrap.hpp"
#include "peer/ids.hpp"
#include "relay/fetch.hpp"
#include "relay/poll_fanout.hpp"
#include "relay/publish.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

struct MessagePayload {
  std::string v = "1";
  std::string id;
  std::string sender;
  std::string recipient;
  std::string text;
  int64_t createdAt = 0;
};

std::string serialize_message_payload(const MessagePayload& p);
// Strict reader: all six members, no duplicates, unknown members ignored, nothing after it.
Result<MessagePayload> message_payload_from_json(std::string_view text);

struct ChatMessageView {
  std::string id;
  std::string peer;
  std::string peerNpub;
  std::string direction;
  std::string text;
  std::string createdAt;
  std::string eventId;
  bool read = false;
  int64_t expiresAt = 0;
};
OJson to_json(const ChatMessageView& v);  // declared order
Json to_value(const ChatMessageView& v);

struct ConversationSummary {
  std::string peer;
  std::string npub;
  std::string lastText;
  std::string lastAt;
  std::string lastDirection;
  uint64_t unread = 0;
};
OJson to_json(const ConversationSummary& c);
Json to_value(const ConversationSummary& c);

struct ChatSendOutcome {
  MessagePayload payload;
  Event event;  // the wrap published to the peer
  std::vector<RelayPublishResult> relays;
};

inline constexpr int64_t kChatTtlMin = 7;
inline constexpr int64_t kChatTtlMax = 365;
inline constexpr int64_t kChatTtlDefault = 30;
inline constexpr std::size_t kChatTextMax = 4000;
inline constexpr std::size_t kChatListMax = 500;

int64_t clamp_chat_ttl(int64_t days);
int64_t read_chat_ttl_days(Db& db);
Result<int64_t> set_chat_ttl_days(Db& db, int64_t days);

// The peer (npub or hex) is parsed before the key is opened. With `retry_of`, the stored own
// message of that id (same peer, same text) is sent again under its id: its row takes the new
// wrap and expiry, so a message and its retries stay one row.
Result<ChatSendOutcome> send_chat_message(Db& db, const std::filesystem::path& data_dir, std::string_view password,
                                          std::string_view peer, std::string_view text,
                                          std::optional<int64_t> ttl_days,
                                          std::optional<std::string_view> retry_of = std::nullopt);
// The same in steps: the database is taken to read what the message needs and to record it,
// never while the relays answer.
Result<ChatSendOutcome> send_chat_message(DbAccess& db, const std::filesystem::path& data_dir,
                                          std::string_view password, std::string_view peer, std::string_view text,
                                          std::optional<int64_t> ttl_days,
                                          std::optional<std::string_view> retry_of = std::nullopt);
struct ChatFetchOutcome {
  uint64_t fresh = 0;                 // newly stored messages
  std::vector<std::string> warnings;  // relays whose older wraps were left unread
  std::vector<std::string> refused;   // messages refused at receipt, named
  uint64_t relays = 0;                // relays polled
  std::vector<RelayMiss> unanswered;  // those of them that did not answer
};

// Every readable relay at once (poll_relays), each on its own thread with its own deadline; the pages are
// stored on the calling thread as they arrive, the database taken for each page only.
Result<ChatFetchOutcome> fetch_chat_messages(DbAccess& db, const std::filesystem::path& data_dir,
                                             std::string_view password);
// Number of newly stored messages.
Result<uint64_t> fetch_chat_messages(Db& db, const std::filesystem::path& data_dir, std::string_view password);

// A chat message opened from a fetched wrap.
struct FetchedChatMessage {
  MessagePayload payload;
  std::string wrap_id;
  bool incoming = false;
  int64_t expiry = 0;
};
// Unwraps fetched wraps; a wrap that does not open or is no message for us is skipped, one whose
// id is not in the shape nodes make is refused (named in `refusals` when given).
std::vector<FetchedChatMessage> open_fetched_messages(const KeyPair& keys, std::string_view own,
                                                      const std::vector<FetchedEvent>& events,
                                                      RefusalLog* refusals = nullptr);
// Stores opened messages; a database error on one message is dropped. Gives the new rows.
uint64_t store_opened_messages(Db& db, const std::vector<FetchedChatMessage>& messages);
// Both steps.
uint64_t store_fetched_messages(Db& db, const KeyPair& keys, std::string_view own,
                                const std::vector<FetchedEvent>& events);

// A kind 14 rumor whose payload names its seal's signer as sender and the own key as sender
// or recipient.
std::optional<MessagePayload> message_from_rumor(const UnwrappedRumor& rumor, std::string_view own);
// True when a row was inserted; false when the id was already stored.
Result<bool> insert_chat_message(Db& db, const MessagePayload& p, std::string_view direction,
                                 std::string_view event_id, bool read, int64_t expires_at);
Result<uint64_t> purge_expired_messages(Db& db);
// The newest 500 (of one peer when the trimmed text is not empty), oldest first.
Result<std::vector<ChatMessageView>> list_chat_messages(Db& db, std::optional<std::string_view> peer);
// One stored message by its id; none when there is no such row.
Result<std::optional<ChatMessageView>> read_chat_message(Db& db, std::string_view id);
Result<std::vector<ConversationSummary>> list_conversations(Db& db);
Status mark_chat_read(Db& db, std::string_view peer);

}  // namespace tw
