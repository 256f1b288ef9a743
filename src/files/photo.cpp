#include "files/photo.hpp"

#include "db/meta.hpp"

namespace tw {

Result<PublicPhoto> public_photo_from_value(const Json& v) {
  TW_TRY(const Json* o, as_object(v, "struct PublicPhoto"));
  Fields f{*o};
  PublicPhoto p;
  TW_TRY(p.data_url, f.str("dataUrl"));
  TW_TRY(p.bytes, f.u64("bytes"));
  TW_TRY(p.width, f.u32("width"));
  TW_TRY(p.height, f.u32("height"));
  TW_TRY(p.source_sha256, f.str("sourceSha256"));
  if (o->contains("enabled")) {
    TW_TRY(p.enabled, f.boolean("enabled"));
  }
  return p;
}

OJson public_photo_to_json(const PublicPhoto& p) {
  OJson o = OJson::object();
  o["dataUrl"] = p.data_url;
  o["bytes"] = p.bytes;
  o["width"] = p.width;
  o["height"] = p.height;
  o["sourceSha256"] = p.source_sha256;
  o["enabled"] = p.enabled;
  return o;
}

std::string serialize_public_photo(const PublicPhoto& p) { return dump_compact(public_photo_to_json(p)); }

std::optional<PublicPhoto> read_public_photo(Db& db) {
  auto text = meta_get(db, "public_photo");
  if (!text) return std::nullopt;
  auto v = parse_json(*text);
  if (!v) return std::nullopt;
  auto p = public_photo_from_value(*v);
  if (!p) return std::nullopt;
  return std::move(*p);
}

}  // namespace tw
