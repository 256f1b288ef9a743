// The pack rotation that withdraws access: files re-sealed (when asked or when the scope names
// "files"), section keys renewed, every active issued grant revoked.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/keys.hpp"
#include "db/db.hpp"
#include "pack/manifest.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

struct PackRotateReport {
  std::vector<std::string> rotated_sections;
  uint64_t rotated_files = 0;
  uint64_t rotated_chunks = 0;
  uint64_t revoked_grants = 0;
  PackManifest manifest;
};

OJson to_json(const PackRotateReport& r);

// The five section ids in table order: the scope when none is given.
std::vector<std::string> all_section_ids();

// Each step keeps what it wrote when a later one fails. A pack without files fails with
// "в пакете нет файлов" whenever the file rotation runs (also for the default scope).
Result<PackRotateReport> rotate_pack(Db& db, const std::filesystem::path& data_dir, const Secret32& identity,
                                     const std::vector<std::string>& scope, bool files);

}  // namespace tw
