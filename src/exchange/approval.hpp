// Issuing a grant (build_grant, approve_access_request) and opening one (open_grant_sections,
// open_grant): the candidate wraps its section keys, and for single files a reduced file index,
// for the employer; the employer unwraps them and opens the sections of the pack file.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/event.hpp"
#include "crypto/keys.hpp"
#include "db/db.hpp"
#include "exchange/grant_format.hpp"
#include "relay/publish.hpp"
#include "util/result.hpp"

namespace tw {

struct BuiltGrant {
  std::string content;  // the rumor's content: the payload's compact JSON
  GrantPayload payload;
};

Result<BuiltGrant> build_grant(const std::filesystem::path& data_dir, const KeyPair& keys, std::string_view employer,
                               std::string_view pack_id, const std::vector<std::string>& scope, int64_t ttl_seconds,
                               const std::optional<std::vector<std::string>>& file_specs);

// (section id, plaintext) in the order of the grant's wraps.
Result<std::vector<std::pair<std::string, std::string>>> open_grant_sections(
    const std::filesystem::path& data_dir, const KeyPair& keys, const GrantPayload& grant,
    const std::optional<std::filesystem::path>& pack_file);

struct ApprovalResult {
  GrantPayload payload;
  Event event;  // the published wrap
  std::vector<RelayPublishResult> relays;
};

inline constexpr int64_t kGrantTtlDefault = 2592000;  // 30 days

Result<ApprovalResult> approve_access_request(const std::filesystem::path& data_dir, Db& db,
                                              std::string_view password, std::string_view request_id,
                                              const std::vector<std::string>& scope,
                                              const std::optional<std::vector<std::string>>& file_specs,
                                              int64_t ttl_seconds);

// A received grant from the journal, opened. The journal's state follows what the file shows:
// sealed under other keys and written after the grant, the grant is set "revoked"; a file that
// opens, at least as new as the one that closed it, sets it "active" again. A damaged or older
// file changes nothing.
Result<std::vector<std::pair<std::string, std::string>>> open_grant(
    const std::filesystem::path& data_dir, Db& db, std::string_view password, std::string_view grant_id,
    const std::optional<std::filesystem::path>& pack_file);

}  // namespace tw
