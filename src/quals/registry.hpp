// The issuer's status registry ("qual-status.json") and the readers of indexed status lists.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "util/encoding.hpp"
#include "util/result.hpp"

namespace tw {

inline constexpr const char* kStatusRegistryFile = "qual-status.json";
inline constexpr uint64_t kStatusListDefaultLength = 131072;

struct StatusRegistry {
  uint64_t next = 0;
  uint64_t length = kStatusListDefaultLength;
  std::string bits;
  std::map<std::string, uint64_t> slots;
};

// Missing file: a fresh registry. A file that is not a usable registry is refused with a
// message naming it (never replaced by a fresh one: that would hand out used indexes again).
Result<StatusRegistry> status_registry_load(const std::filesystem::path& data_dir);
// Written atomically (temp file, fsync, rename).
Status status_registry_save(const std::filesystem::path& data_dir, const StatusRegistry& reg);
std::string status_registry_text(const StatusRegistry& reg);

// Takes the next index for a slot key; the list first grows (zero-filled, doubling) so that
// the index has a bit. Does not save.
Result<uint64_t> status_registry_take(StatusRegistry& reg, const std::string& slot);

struct StatusChange {
  std::string slot;
  uint64_t idx = 0;
  bool revoked = false;
};

struct StatusSetPlan {
  std::vector<StatusChange> changes;
  uint64_t revoked_bits = 0;
};

// Decodes the list, clears it on `init`, applies revoke then restore, re-encodes it into
// `reg.bits`. A slot unknown to the registry or whose index has no bit is refused.
Result<StatusSetPlan> status_registry_apply(StatusRegistry& reg, bool init, const std::optional<std::string>& revoke,
                                            const std::optional<std::string>& restore);

struct StatusList {
  std::string issuer;
  std::vector<std::string> revoked;
  std::string bits;
  int64_t length = 0;
  std::string event_id;
  int64_t created_at = 0;
};

Result<std::optional<StatusList>> status_list_get(Db& db, std::string_view issuer);
// 0 valid, 1 revoked, 2 no usable list.
Result<int> status_list_bit(Db& db, std::string_view issuer, uint64_t index);
Result<int> status_list_revoked_event(Db& db, std::string_view issuer, std::string_view entry);

}  // namespace tw
