/*
 * Turns the text of "pack.enc.json" into a PackFile and derives from it the manifest and the
 * status that callers show. read_pack_file loads the text, pack_file_from_text parses it and
 * pack_file_from_value takes out the members, stopping at the first bad one; build_pack_manifest
 * then drops the ciphertexts and keeps the id, title, size and hash of each section. Results leave
 * in two forms: ordered records, whose members stand as assigned, and generic JSON, whose members
 * are sorted. Nothing here takes the pack's lock, so a caller that needs this file to agree with
 * the key file or the meta rows holds it around the call.
 */
#include "pack/manifest.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "db/meta.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace tw {
namespace {

// An optional member that is absent stays unset, and section_record leaves an unset one out again,
// so a manifest read from meta and written back gains no members.
Result<ManifestSection> section_from_value(const Json& v) {
  TW_TRY(const Json* o, as_object(v, "struct ManifestSection"));
  Fields f{*o};
  ManifestSection s;
  TW_TRY(s.id, f.str("id"));
  TW_TRY(s.title, f.str("title"));
  TW_TRY(s.size, f.u64("size"));
  TW_TRY(s.hash, f.str("hash"));
  TW_TRY(s.files_count, f.opt_u64("filesCount"));
  TW_TRY(s.bytes, f.opt_u64("bytes"));
  TW_TRY(s.has_photo, f.opt_bool("hasPhoto"));
  return s;
}

Result<Envelope> envelope_from_value(const Json& v) {
  TW_TRY(const Json* o, as_object(v, "struct Envelope"));
  Fields f{*o};
  Envelope e;
  TW_TRY(e.id, f.str("id"));
  // The nonce and the ciphertext stay base64 text here. decrypt_section decodes them and checks
  // the nonce length, so one damaged envelope does not keep the rest of the pack from loading.
  TW_TRY(e.nonce, f.str("nonce"));
  TW_TRY(e.ciphertext, f.str("ciphertext"));
  TW_TRY(e.size, f.u64("size"));
  TW_TRY(e.hash, f.str("hash"));
  // Only a hint for telling changed keys from a damaged envelope: a bad value is ignored.
  if (auto check = o->find("keyCheck"); check != o->end() && check->is_string()) e.key_check = check->get<std::string>();
  return e;
}

// One bad element fails the whole list, and with it the record, so a caller never gets a pack with
// a section silently left out. An empty array is accepted and gives an empty list.
template <class T, class F>
Result<std::vector<T>> list_of(const Json& obj, const char* key, F read) {
  TW_TRY(Json arr, Fields{obj}.any(key));
  if (!arr.is_array()) return errf("invalid type: {}, expected a sequence", describe_json_kind(arr));
  std::vector<T> out;
  for (const auto& e : arr) {
    TW_TRY(T item, read(e));
    out.push_back(std::move(item));
  }
  return out;
}

OJson section_record(const ManifestSection& s) {
  OJson o = OJson::object();
  o["id"] = s.id;
  o["title"] = s.title;
  o["size"] = s.size;
  o["hash"] = s.hash;
  // These test presence, not value: a has_photo of false is written as false, while an unset one
  // is left out.
  if (s.files_count) o["filesCount"] = *s.files_count;
  if (s.bytes) o["bytes"] = *s.bytes;
  if (s.has_photo) o["hasPhoto"] = *s.has_photo;
  return o;
}

}  // namespace

std::string section_title(std::string_view id) {
  static const std::pair<const char*, const char*> table[] = {
      {"summary", "О себе и контакты"},
      {"experience", "Опыт работы"},
      {"education", "Образование"},
      {"projects", "Проекты и портфолио"},
      {"files", "Файлы (CV, дипломы)"},
  };
  // The match is exact: "Summary" with a capital is not in the table and comes back as its own
  // title.
  for (const auto& [sid, title] : table)
    if (id == sid) return title;
  return std::string(id);
}

Result<PackManifest> pack_manifest_from_value(const Json& v) {
  TW_TRY(const Json* o, as_object(v, "struct PackManifest"));
  Fields f{*o};
  PackManifest m;
  TW_TRY(m.v, f.str("v"));
  TW_TRY(m.id, f.str("id"));
  TW_TRY(m.updated_at, f.str("updatedAt"));
  TW_TRY(m.sections, list_of<ManifestSection>(*o, "sections", section_from_value));
  return m;
}

// Leaves read_as unset, because generic JSON has already lost the order of the members;
// pack_file_from_text adds it. A null "sig" counts as absent, but another value that is not text
// becomes an empty string, so that pack_file_signature answers invalid and not absent.
Result<PackFile> pack_file_from_value(const Json& v) {
  TW_TRY(const Json* o, as_object(v, "struct PackFile"));
  Fields f{*o};
  PackFile p;
  TW_TRY(p.v, f.str("v"));
  TW_TRY(p.id, f.str("id"));
  TW_TRY(p.owner, f.str("owner"));
  TW_TRY(p.created_at, f.str("createdAt"));
  TW_TRY(p.updated_at, f.str("updatedAt"));
  TW_TRY(p.envelopes, list_of<Envelope>(*o, "envelopes", envelope_from_value));
  if (f.has("filesStats")) {
    TW_TRY(Json sv, f.any("filesStats"));
    TW_TRY(const Json* so, as_object(sv, "struct FilesStats"));
    Fields sf{*so};
    FilesStats s;
    TW_TRY(s.count, sf.u64("count"));
    TW_TRY(s.bytes, sf.u64("bytes"));
    TW_TRY(std::optional<bool> photo, sf.opt_bool("hasPhoto"));
    // Once the stats are there, count and bytes are required; a missing hasPhoto counts as no
    // photo.
    s.has_photo = photo.value_or(false);
    p.files_stats = s;
  }
  // Checked by whoever asks who vouches for the file; a value that is not text vouches for nothing.
  if (auto sig = o->find("sig"); sig != o->end() && !sig->is_null())
    p.sig = sig->is_string() ? sig->get<std::string>() : std::string();
  return p;
}

Result<PackFile> pack_file_from_text(std::string_view text) {
  // Ordered: the signature is checked over the members in the order they stand.
  TW_TRY(OJson v, parse_ojson(text, ParseLimits{.max_bytes = kPackFileMaxBytes}));
  TW_TRY(PackFile p, pack_file_from_value(to_generic(v)));
  // The ordered value is moved last, after to_generic has made the copy that the member readers
  // work on.
  p.read_as = std::make_shared<const OJson>(std::move(v));
  return p;
}

Result<PackFile> read_pack_file(const std::filesystem::path& data_dir) {
  std::filesystem::path path = data_dir / "pack.enc.json";
  auto text = read_data_file(path, kPackFileMaxBytes);
  if (!text) {
    // Asked only after the read has failed, so a file that reads is never called missing.
    if (pack_file_missing(data_dir)) return err(kPackMissingText);
    return Error{std::move(text).error()};
  }
  auto p = pack_file_from_text(*text);
  if (!p) return errf("{}: {}", path.string(), p.error());
  return p;
}

bool pack_file_missing(const std::filesystem::path& data_dir) {
  struct stat st {};
  // lstat looks at the name itself, so a link to nowhere counts as present. An error other than
  // ENOENT, such as a denied directory, counts as present too.
  return ::lstat((data_dir / "pack.enc.json").c_str(), &st) != 0 && errno == ENOENT;
}

PackManifest build_pack_manifest(const PackFile& pack) {
  PackManifest m;
  m.v = "1";
  m.id = pack.id;
  m.updated_at = pack.updated_at;
  for (const auto& e : pack.envelopes) {
    ManifestSection s;
    s.id = e.id;
    s.title = section_title(e.id);
    s.size = e.size;
    s.hash = e.hash;
    // The stats describe the whole pack's files but belong to one section: with envelopes
    // "summary" and "files" and a count of 3, only "files" gets files_count 3.
    if (e.id == "files" && pack.files_stats) {
      s.files_count = pack.files_stats->count;
      s.bytes = pack.files_stats->bytes;
      s.has_photo = pack.files_stats->has_photo;
    }
    m.sections.push_back(std::move(s));
  }
  return m;
}

std::optional<PackManifest> pack_manifest_from_file(const std::filesystem::path& data_dir) {
  auto p = read_pack_file(data_dir);
  if (!p) return std::nullopt;
  return build_pack_manifest(*p);
}

std::optional<PackManifest> stored_pack_manifest(Db& db) {
  auto st = db.prepare("SELECT value FROM meta WHERE key = 'pack_manifest'");
  if (!st) return std::nullopt;
  auto row = st->step();
  // The column is looked at only once step has reported a row; a failed step, no row and a null
  // value all end the same way.
  if (!row || !*row || st->is_null(0)) return std::nullopt;
  auto v = parse_json(st->text(0));
  if (!v) return std::nullopt;
  auto m = pack_manifest_from_value(*v);
  if (!m) return std::nullopt;
  return std::move(*m);
}

OJson pack_manifest_to_record(const PackManifest& m) {
  OJson o = OJson::object();
  o["v"] = m.v;
  o["id"] = m.id;
  o["updatedAt"] = m.updated_at;
  OJson secs = OJson::array();
  for (const auto& s : m.sections) secs.push_back(section_record(s));
  o["sections"] = std::move(secs);
  return o;
}

Json serialize_manifest_sections(const std::vector<ManifestSection>& sections) {
  Json arr = Json::array();
  // Goes through section_record so that both output forms carry the same section members.
  for (const auto& s : sections) arr.push_back(to_generic(section_record(s)));
  return arr;
}

Json serialize_pack_manifest(const PackManifest& m) {
  Json o = Json::object();
  o["v"] = m.v;
  o["id"] = m.id;
  o["updatedAt"] = m.updated_at;
  o["sections"] = serialize_manifest_sections(m.sections);
  return o;
}

PackStatus read_pack_status(Db& db, const std::filesystem::path& data_dir) {
  PackStatus s;
  s.path = (data_dir / "pack.enc.json").string();
  auto pack = read_pack_file(data_dir);
  if (pack) {
    PackManifest m = build_pack_manifest(*pack);
    s.exists = true;
    s.pack_id = m.id;
    s.updated_at = m.updated_at;
    s.sections = std::move(m.sections);
    return s;
  }
  if (!pack_file_missing(data_dir)) {
    // There, but not readable as a pack: said so, with the reason.
    s.exists = true;
    s.error = std::move(pack).error();
  }
  // Reached when the pack is missing and when it does not read. A pack that reads has returned
  // above, so its own id wins over an older one in meta.
  if (auto stored = stored_pack_manifest(db)) s.pack_id = stored->id;
  return s;
}

OJson pack_status_to_json(const PackStatus& s) {
  OJson o = OJson::object();
  o["exists"] = s.exists;
  // packId and updatedAt are always present, null when unknown, unlike "error", which is left out.
  o["packId"] = s.pack_id ? OJson(*s.pack_id) : OJson(nullptr);
  o["updatedAt"] = s.updated_at ? OJson(*s.updated_at) : OJson(nullptr);
  OJson secs = OJson::array();
  for (const auto& sec : s.sections) secs.push_back(section_record(sec));
  o["sections"] = std::move(secs);
  o["path"] = s.path;
  if (s.error) o["error"] = *s.error;
  return o;
}

std::string json_str_trimmed(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->is_string()) return {};
  return std::string(trim_ws(it->get_ref<const std::string&>()));
}

}  // namespace tw
