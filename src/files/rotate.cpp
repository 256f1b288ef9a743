#include "files/rotate.hpp"

#include <algorithm>

#include "files/pack_files.hpp"
#include "pack/lock.hpp"
#include "pack/ops.hpp"

namespace tw {

OJson to_json(const PackRotateReport& r) {
  OJson o = OJson::object();
  o["rotatedSections"] = r.rotated_sections;
  o["rotatedFiles"] = r.rotated_files;
  o["rotatedChunks"] = r.rotated_chunks;
  o["revokedGrants"] = r.revoked_grants;
  o["manifest"] = pack_manifest_to_record(r.manifest);
  return o;
}

std::vector<std::string> all_section_ids() { return {"summary", "experience", "education", "projects", "files"}; }

Result<PackRotateReport> rotate_pack(Db& db, const std::filesystem::path& data_dir, const Secret32& identity,
                                     const std::vector<std::string>& scope, bool files) {
  // One hold for the whole rotation: a second rotation waits for this one and then works on
  // what it left.
  TW_TRY(FileLock lock, lock_pack(data_dir));
  TW_CHECK(settle_pack_rotation(db, data_dir));
  PackRotateReport r;
  bool run_files = files || std::find(scope.begin(), scope.end(), "files") != scope.end();
  if (run_files) {
    TW_TRY(FilesRotation fr, rotate_pack_files(db, data_dir, identity));
    r.rotated_files = fr.files;
    r.rotated_chunks = fr.chunks;
  }
  TW_TRY(r.rotated_sections, rotate_pack_keys(db, data_dir, identity, scope));
  if (run_files && std::find(r.rotated_sections.begin(), r.rotated_sections.end(), "files") == r.rotated_sections.end())
    r.rotated_sections.push_back("files");
  // The withdrawal ends the rotation (and removes its mark): a kill before it is finished by
  // whoever takes the pack next.
  TW_TRY(r.revoked_grants, revoke_issued_grants(db));
  auto m = pack_manifest_from_file(data_dir);
  if (!m) return err("манифест не построен");
  r.manifest = std::move(*m);
  return r;
}

}  // namespace tw
