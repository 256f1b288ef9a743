// Issuing a grant (build_grant, approve_access_request) and opening one (open_grant_sections,
// open_grant): the candidate wraps its section keys, and for single files a reduced file index,
// for the employer; the employer unwraps them and opens the sections of the pack file.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/event.hpp"
#include "crypto/keys.hpp"
#include "db/access.hpp"
#include "db/db.hpp"
#include "exchange/grant_format.hpp"
#include "pack/lock.hpp"
#include "relay/publish.hpp"
#include "util/result.hpp"

namespace tw {

struct BuiltGrant {
  std::string content;  // the rumor's content: the payload's compact JSON
  GrantPayload payload;
};

// Reads the pack under its shared lock, waiting `pack_wait` for it.
Result<BuiltGrant> build_grant(const std::filesystem::path& data_dir, const KeyPair& keys, std::string_view employer,
                               std::string_view pack_id, const std::vector<std::string>& scope, int64_t ttl_seconds,
                               const std::optional<std::vector<std::string>>& file_specs,
                               std::chrono::milliseconds pack_wait = kPackLockWait);

// (section id, plaintext) in the order of the grant's wraps.
Result<std::vector<std::pair<std::string, std::string>>> open_grant_sections(
    const std::filesystem::path& data_dir, const KeyPair& keys, const GrantPayload& grant,
    const std::optional<std::filesystem::path>& pack_file);

struct ApprovalResult {
  GrantPayload payload;
  Event event;  // the published wrap
  std::vector<RelayPublishResult> relays;
  // What could not be recorded after the grant went out (the journal row, the request's link
  // or state): the grant stands, so these are warnings, never a failure of the approval.
  std::vector<std::string> warnings;
};

inline constexpr int64_t kGrantTtlDefault = 2592000;  // 30 days

Result<ApprovalResult> approve_access_request(const std::filesystem::path& data_dir, Db& db,
                                              std::string_view password, std::string_view request_id,
                                              const std::vector<std::string>& scope,
                                              const std::optional<std::vector<std::string>>& file_specs,
                                              int64_t ttl_seconds, std::chrono::milliseconds pack_wait = kPackLockWait);
// The same in steps: the request read, the grant built (under the pack's lock only), published
// and recorded; the database is held for the reads and the records, never while the pack's lock
// or the relays are waited for.
Result<ApprovalResult> approve_access_request(const std::filesystem::path& data_dir, DbAccess& db,
                                              std::string_view password, std::string_view request_id,
                                              const std::vector<std::string>& scope,
                                              const std::optional<std::vector<std::string>>& file_specs,
                                              int64_t ttl_seconds, std::chrono::milliseconds pack_wait = kPackLockWait);

Result<std::vector<std::pair<std::string, std::string>>> open_grant(
    const std::filesystem::path& data_dir, Db& db, std::string_view password, std::string_view grant_id,
    const std::optional<std::filesystem::path>& pack_file);

}  // namespace tw
