// "pack.enc.json" on arbitrary text: the record reader, the manifest, the check of its
// signature, and the opening of every envelope under a fixed key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pack/manifest.hpp"
#include "pack/storage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto pack = tw::pack_file_from_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!pack) return 0;
  tw::PackManifest m = tw::build_pack_manifest(*pack);
  (void)tw::serialize_pack_manifest(m);
  (void)tw::dump_pretty(tw::pack_file_to_json(*pack));
  (void)tw::pack_file_signature(*pack, pack->owner);
  static const tw::Secret32 key;
  for (const auto& e : pack->envelopes) (void)tw::decrypt_section(key, pack->id, e);
  return 0;
}
