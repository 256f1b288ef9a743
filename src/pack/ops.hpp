// The owner's operations on the private pack: save sections, open them, rotate section keys,
// revoke issued grants.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "crypto/keys.hpp"
#include "db/db.hpp"
#include "pack/manifest.hpp"
#include "pack/storage.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

using SectionText = std::pair<std::string, std::string>;  // (section id, text)

struct PackSectionView {
  std::string id;
  std::string title;
  std::string content;
};

// A new pack id: the first 16 hex characters of 32 random bytes.
std::string new_pack_id();

// Every operation here runs under the pack's lock (pack/lock.hpp): exclusive for the writers,
// shared for the readers.

// Replaces the given sections (at least one) and keeps every other section and key. Without a
// usable pack and key file a new pack id is made; an existing key file (and the pack file beside
// it) is then first copied to a ".bak-" file so no key is lost. The key file is written before
// the pack file.
Result<PackManifest> save_pack(Db& db, const std::filesystem::path& data_dir, const Secret32& identity,
                               const std::vector<SectionText>& sections);
// Every envelope that has a key, opened, in envelope order.
Result<std::vector<SectionText>> load_pack_sections(const std::filesystem::path& data_dir, const Secret32& identity);
// Titles added, sorted by the section table (unknown ids after, in their order).
std::vector<PackSectionView> pack_section_list(const std::vector<SectionText>& sections);
OJson to_json(const PackSectionView& v);

// New keys for the scoped sections (in scope order, repeats rotated again); ids without an
// envelope are skipped. Returns the rotated ids. When a key changes, the mark
// `pack_rotation_pending` is stored first; then the key file is written with old and new keys,
// then the pack file, then the key file with the new keys alone (see load_pack_keys). The
// withdrawal (`revoke_issued_grants`) that follows removes the mark; until it does, whoever
// takes the pack next finishes it (`settle_pack_rotation`), and a failed write settles at once.
Result<std::vector<std::string>> rotate_pack_keys(Db& db, const std::filesystem::path& data_dir,
                                                  const Secret32& identity, const std::vector<std::string>& scope);
// Issued grants still active become revoked; returns how many changed. In the same transaction
// the meta row `pack_rotations` (a count) moves on, so an approval that built its grant before
// can tell that its grant, not yet recorded then, was sealed under replaced keys, and the mark
// of the rotation under way goes.
Result<uint64_t> revoke_issued_grants(Db& db);
inline constexpr const char* kPackRotationsKey = "pack_rotations";
// The row as stored; empty when there is none (no rotation yet).
Result<std::string> pack_rotations_seen(Db& db);

// A key rotation cut short (its mark still stored), settled like the key file: when the pack
// file on disk is sealed under a key the rotation made, the withdrawal is done as the rotation's
// end does it (`revoke_issued_grants`, one transaction with the mark's removal); when it is not,
// the rotation replaced nothing and the mark goes. Returns the grants revoked. Under the pack's
// lock, either mode (it writes only the database).
inline constexpr const char* kPackRotationPendingKey = "pack_rotation_pending";
Result<uint64_t> settle_pack_rotation(Db& db, const std::filesystem::path& data_dir);
// At a program's start: settles a marked rotation when the pack's lock is free at once (a
// program holding it settles the rotation itself); a failure is left to the next taker.
void settle_pack_rotation_at_start(Db& db, const std::filesystem::path& data_dir);
// Before issued grants are shown: the same settle; true while a rotation is still marked after
// it (another program holds the pack, or the settle failed). Its withdrawal is then pending, and
// the active issued grants are shown as `kGrantRevokingState`, not "active".
bool pack_withdrawal_pending(Db& db, const std::filesystem::path& data_dir);
inline constexpr const char* kGrantRevokingState = "revoking";

}  // namespace tw
