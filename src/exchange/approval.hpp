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
  bool files_nowhere = false;  // files granted while the index names no store holding them
};

// What the approval says when `files_nowhere`.
inline constexpr const char* kFilesNowhereWarning =
    "файлы не загружены ни в одно хранилище, поэтому работодатель пока не сможет их скачать — "
    "загрузите их в хранилище и выдайте грант снова";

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
  // What could not be recorded after the grant went out (the journal row's state, the request's
  // link or state): the grant stands, so these are warnings, never a failure of the approval.
  std::vector<std::string> warnings;
  bool files_nowhere = false;  // as in BuiltGrant
};

inline constexpr int64_t kGrantTtlDefault = 2592000;  // 30 days

Result<ApprovalResult> approve_access_request(const std::filesystem::path& data_dir, Db& db,
                                              std::string_view password, std::string_view request_id,
                                              const std::vector<std::string>& scope,
                                              const std::optional<std::vector<std::string>>& file_specs,
                                              int64_t ttl_seconds, std::chrono::milliseconds pack_wait = kPackLockWait);
// The same in steps: the request read, the grant built (under the pack's lock only) and
// journalled "active" with the request "approved" before its wrap leaves, published, then
// recorded as the relays answered ("pending" and "approve_failed" when none took it); the
// database is held for the reads and the records, never while the pack's lock or the relays are
// waited for.
Result<ApprovalResult> approve_access_request(const std::filesystem::path& data_dir, DbAccess& db,
                                              std::string_view password, std::string_view request_id,
                                              const std::vector<std::string>& scope,
                                              const std::optional<std::vector<std::string>>& file_specs,
                                              int64_t ttl_seconds, std::chrono::milliseconds pack_wait = kPackLockWait);

// A received grant from the journal, opened. The journal's state follows what the file shows:
// sealed under other keys and written after the grant, the grant is set "revoked"; a file that
// opens, at least as new as the one that closed it, sets it "active" again. A damaged or older
// file changes nothing.
Result<std::vector<std::pair<std::string, std::string>>> open_grant(
    const std::filesystem::path& data_dir, Db& db, std::string_view password, std::string_view grant_id,
    const std::optional<std::filesystem::path>& pack_file);
// The same with the identity already open; `read` gets the grant as read from the journal.
Result<std::vector<std::pair<std::string, std::string>>> open_grant_as(
    const std::filesystem::path& data_dir, Db& db, const KeyPair& keys, std::string_view grant_id,
    const std::optional<std::filesystem::path>& pack_file, GrantPayload* read = nullptr);

// What an employer is shown of a granted file index: each file's name, size, type and granted
// chunks, the kind of store the index names (null: uploaded nowhere) and the note. File keys,
// chunk ids, the store's addresses and presigned links stay in the node (files_fetch reads them
// from the grant itself). Compact JSON:
//   {"files":[{"name","size","mime","partial","chunkStart","chunkCount"}],"store":kind|null,"note":text|null}
std::string granted_files_summary(std::string_view index_text);
// The opened sections with the files section's index replaced by its summary.
void summarize_granted_files(std::vector<std::pair<std::string, std::string>>& sections);

}  // namespace tw
