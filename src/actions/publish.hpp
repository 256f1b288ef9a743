// The one road by which the node publishes its own public events: build, give proof of work
// (mined or from "pow-cache.json"), sign, verify, publish with read-back, raise the proof of
// work once on demand, store the event and record the publish.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/dating.hpp"
#include "crypto/event.hpp"
#include "crypto/keys.hpp"
#include "db/access.hpp"
#include "db/db.hpp"
#include "relay/publish.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

struct PublishOptions {
  std::optional<uint32_t> pow_bits;  // absent: setting pow_bits, else 0
  bool use_cache = true;
  bool auto_retry = true;
  bool merge = false;  // read only by the card publishing
  // Versions of the address just read from relays, dated after as the node's own records are.
  std::vector<KnownVersion> seen;
};

struct PowInfo {
  uint32_t bits = 0;
  uint64_t miningMs = 0;
  bool cached = false;
  uint32_t attempts = 1;  // publishes to the relays: 1, or 2 after the adaptive retry
  std::optional<uint32_t> detectedBits;
  std::string note;
};
OJson to_json(const PowInfo& p);

struct PublishReport {
  Event event;
  std::vector<RelayPublishResult> relays;
  uint64_t publishedCount = 0;
  uint64_t readBackCount = 0;
  std::string summary;
  PowInfo pow;
  std::optional<OJson> merge;  // the card-merge report, filled by the card publishing
  // One line per relay that did not publish the event: refused it, did not answer, or answered
  // OK but does not serve it when read back (unpublished_relay_warnings); and one per known
  // version dated too far ahead to follow (`ahead_warnings`).
  std::vector<std::string> warnings;
  std::vector<std::string> ahead_warnings;
};
OJson to_json(const PublishReport& r);

// One line per relay whose record is not published (publishOk false), in relay order, also when
// another relay took the event: «релей {url} не опубликовал {what}: {answer}» with the relay's
// answer (its refusal, the connection error, «нет ответа», or «релей ответил OK, но …» for one that
// does not serve it), passwords hidden.
std::vector<std::string> unpublished_relay_warnings(const std::vector<RelayPublishResult>& relays,
                                                    std::string_view what = "событие");

// "pow-cache.json": the last accepted event with its bits.
struct PowCacheFile {
  std::string contentHash;
  uint32_t bits = 0;
  int64_t createdAt = 0;
  std::optional<Event> event;
};
inline constexpr const char* kPowCacheFileName = "pow-cache.json";

// Lowercase hex SHA-256 of the compact [pubkey, kind, tags, content].
std::string publish_content_hash(std::string_view pubkey, uint64_t kind, const Tags& tags, std::string_view content);
// Lenient read: none when missing, unreadable or not of the file's shape.
std::optional<PowCacheFile> read_pow_cache(const std::filesystem::path& data_dir);
Status write_pow_cache(const std::filesystem::path& data_dir, const PowCacheFile& file);
Status store_event_row(Db& db, const Event& ev);

Result<PublishReport> sign_and_publish_event(Db& db, const std::filesystem::path& data_dir, const KeyPair& keys,
                                             uint64_t kind, Tags tags, std::string content,
                                             const PublishOptions& options);
// The same in steps: the database is taken to read the bits and to record the outcome, never
// while mining or while the relays answer.
Result<PublishReport> sign_and_publish_event(DbAccess& db, const std::filesystem::path& data_dir,
                                             const KeyPair& keys, uint64_t kind, Tags tags, std::string content,
                                             const PublishOptions& options);

}  // namespace tw
