// Access requests: an employer asks a candidate for the private pack with a kind 30079 rumor
// in a gift wrap (or, read only, a plain kind 30079 event). The requests journal (table
// requests) keeps received requests and the node's own sent ones.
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
#include "exchange/relay_poll.hpp"
#include "relay/publish.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/text.hpp"

namespace tw {

struct RequestPayload {
  std::string v = "1";
  std::string id;
  std::string employer;
  std::vector<std::string> scope;
  std::string purpose;
  int64_t createdAt = 0;
  int64_t expiresAt = 0;
};

std::string serialize_request_payload(const RequestPayload& p);
// Strict reader: all seven members, no duplicates, unknown members ignored, nothing after it.
Result<RequestPayload> request_payload_from_json(std::string_view text);
// A received request's id in the shape nodes make.
Status check_request_ids(const RequestPayload& p);

struct RequestSendOutcome {
  RequestPayload payload;
  Event event;  // the wrap published last
  std::vector<RelayPublishResult> relays;
};

struct RequestItem {
  RequestPayload payload;
  Event event;  // the wrap, or the plain kind 30079 event
};

struct AccessRequestView {
  std::string id;
  std::string fromPubkey;
  std::string npub;
  std::vector<std::string> scope;
  std::string purpose;
  std::string state;
  std::string createdAt;
  int64_t expiresAt = 0;
  std::string eventId;
};
OJson to_json(const AccessRequestView& v);  // declared order
Json to_value(const AccessRequestView& v);

struct OutgoingRequestView {
  std::string id;
  std::string candidate;
  std::string candidateNpub;
  std::vector<std::string> scope;
  std::string purpose;
  std::string state;  // sent, granted, revoked (its grant no longer opens) or expired
  std::string createdAt;
  int64_t expiresAt = 0;
  std::optional<std::string> grantId;
};
OJson to_json(const OutgoingRequestView& v);
Json to_value(const OutgoingRequestView& v);

inline constexpr int64_t kRequestTtlDefault = 1209600;  // 14 days

// The candidate (npub or hex) is parsed before the key is opened.
Result<RequestSendOutcome> send_access_request(Db& db, const std::filesystem::path& data_dir,
                                               std::string_view password, std::string_view candidate,
                                               const std::vector<std::string>& scope, std::string_view purpose,
                                               int64_t ttl_seconds);
// The same in steps: the database is not held while the relays answer.
Result<RequestSendOutcome> send_access_request(DbAccess& db, const std::filesystem::path& data_dir,
                                               std::string_view password, std::string_view candidate,
                                               const std::vector<std::string>& scope, std::string_view purpose,
                                               int64_t ttl_seconds);

// Items kept from one relay's events.
std::optional<RequestItem> request_from_wrap(const UnwrappedRumor& rumor, const Event& wrap);
std::optional<RequestItem> request_from_plain(const Event& ev, std::string_view own);
RelayPollOutcome<RequestItem> fetch_requests_from_relay(const std::vector<PollStage>& stages, const PollContext& ctx,
                                                        const std::string& url, const ItemSink<RequestItem>& sink);
// Without a password (or with an empty one) only plain requests are polled. Every request kept
// is stored as "pending" as its page arrives.
Result<JournalFetchReport> fetch_access_requests(DbAccess& db, const std::filesystem::path& data_dir,
                                                 std::optional<std::string_view> password);
Result<JournalFetchReport> fetch_access_requests(Db& db, const std::filesystem::path& data_dir,
                                                 std::optional<std::string_view> password);

// Whether the id was new. On a known id only a row of the same sender and the same side (sent
// or received) is refreshed (scope, purpose, payload); its state never changes here. A new
// received request (any state but "sent") also gets its inbox row, in the same transaction.
Result<bool> upsert_access_request(Db& db, const Event& event, const RequestPayload& payload,
                                   std::string_view state);
Status set_request_state(Db& db, std::string_view id, std::string_view state);
Result<std::vector<AccessRequestView>> list_access_requests(Db& db);
Result<std::vector<OutgoingRequestView>> list_outgoing_requests(Db& db);

// Comma list of a column: split at ",", pieces trimmed, empty ones dropped.
std::vector<std::string> split_stored_list(std::string_view text);
// The stored form of a list: pieces joined with ",".
std::string join_stored_list(const std::vector<std::string>& items);
// A comma-list column read and split.
Result<std::vector<std::string>> stored_list_column(const Stmt& st, int col);

}  // namespace tw
