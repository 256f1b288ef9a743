// The grants journal (table grants): grants this node issued as candidate and grants it
// received as employer, the staged relay poll for received grants and the journal listing.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/event.hpp"
#include "db/access.hpp"
#include "db/db.hpp"
#include "exchange/grant_format.hpp"
#include "exchange/relay_poll.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

struct GrantItem {
  GrantPayload payload;
  Event event;  // the wrap, or the plain kind 30080 event
};

struct GrantView {
  std::string id;
  std::string role;
  std::string peer;
  std::string peerNpub;
  std::string npub;  // always empty
  std::vector<std::string> scope;
  std::string state;
  std::string expiresAt;
  std::string createdAt;
  std::string packId;
  std::string eventId;
  std::vector<std::string> files;
  std::map<std::string, std::pair<uint64_t, uint64_t>> ranges;
  std::string requestId;  // the request an issued grant answered; empty when not known
};

// The meta row that names the request an issued grant answered (the grant row has no column for it).
std::string grant_request_key(std::string_view grant_id);
OJson to_json(const GrantView& v);  // declared order
Json to_value(const GrantView& v);

// Whether the id was new. A known id is refreshed (state, scope, payload, expiry) only when
// its row has the same role and counterpart; a revoked grant stays revoked. A new received
// grant also gets its inbox row, in the same transaction.
Result<bool> upsert_grant(Db& db, const GrantPayload& payload, std::string_view role, std::string_view state);

// A plain kind 30080 event checked against the own key: signature, kind, payload, the employer
// is the own key and the signer is the candidate the payload names.
Result<GrantPayload> grant_from_rumor(const Event& ev, std::string_view own);
std::optional<GrantItem> grant_from_wrap(const UnwrappedRumor& rumor, const Event& wrap, std::string_view own);

RelayPollOutcome<GrantItem> fetch_grants_from_relay(const std::vector<PollStage>& stages, const PollContext& ctx,
                                                    const std::string& url, const ItemSink<GrantItem>& sink);
// Received grants stored as "active", or "expired" once their expiry has passed, as their page
// arrives.
Result<JournalFetchReport> fetch_grants(DbAccess& db, const std::filesystem::path& data_dir,
                                        std::optional<std::string_view> password);
Result<JournalFetchReport> fetch_grants(Db& db, const std::filesystem::path& data_dir,
                                        std::optional<std::string_view> password);
// The journal as shown, newest 200: a rotation cut short is settled first, and while one is
// still under way (`pack_withdrawal_pending`) the active issued grants read "revoking".
Result<std::vector<GrantView>> list_grants(Db& db, const std::filesystem::path& data_dir);

}  // namespace tw
