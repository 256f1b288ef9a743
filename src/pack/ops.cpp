#include "pack/ops.hpp"

#include <algorithm>
#include <system_error>

#include "db/meta.hpp"
#include "db/transaction.hpp"
#include "pack/lock.hpp"
#include "util/encoding.hpp"
#include "util/fs.hpp"
#include "util/num.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw {
namespace {

constexpr const char* kMismatch = "ключи пакета не соответствуют файлу пакета";

int table_position(std::string_view id) {
  static const char* const order[] = {"summary", "experience", "education", "projects", "files"};
  for (int i = 0; i < 5; ++i)
    if (id == order[i]) return i;
  return 5;
}

void sort_envelopes(std::vector<Envelope>& envs) {
  std::stable_sort(envs.begin(), envs.end(), [](const Envelope& a, const Envelope& b) { return a.id < b.id; });
}

// The stored value of a meta row; none when there is no row.
Result<std::optional<std::string>> meta_row(Db& db, std::string_view key) {
  TW_TRY(Stmt st, db.prepare("SELECT value FROM meta WHERE key = ?1"));
  st.bind(1, key);
  TW_TRY(bool row, st.step());
  if (!row || st.is_null(0)) return std::optional<std::string>();
  TW_TRY(std::string value, column_text(st, 0));
  return std::optional<std::string>(std::move(value));
}

// The mark of a key rotation under way: the pack id and the key check of each rotated section's
// new key.
std::string rotation_mark(std::string_view pack_id, const SectionKeys& keys, const SectionKeys& rotated) {
  OJson checks = OJson::object();
  for (const auto& [id, old_key] : rotated) checks[id] = section_key_check(keys.at(id), pack_id, id);
  OJson o = OJson::object();
  o["packId"] = std::string(pack_id);
  o["keyChecks"] = std::move(checks);
  return dump_compact(o);
}

// Whether the rotation the mark names replaced the pack file on disk: a rotated section sealed
// under its new key, or no pack of that id (a mark or pack that does not read is taken as
// replaced: grants are then withdrawn rather than left active and dead).
bool rotation_reached_pack(std::string_view mark, const std::filesystem::path& data_dir) {
  auto v = parse_json(mark);
  if (!v || !v->is_object()) return true;
  auto id = v->find("packId");
  auto checks = v->find("keyChecks");
  if (id == v->end() || !id->is_string() || checks == v->end() || !checks->is_object()) return true;
  auto pack = read_pack_file(data_dir);
  if (!pack || pack->id != id->get<std::string>()) return true;
  for (const auto& env : pack->envelopes) {
    auto check = checks->find(env.id);
    if (check != checks->end() && check->is_string() && !env.key_check.empty() &&
        env.key_check == check->get<std::string>())
      return true;
  }
  return false;
}

// Inside a transaction: active issued grants revoked, `pack_rotations` moved on, the rotation's
// mark gone.
Result<uint64_t> withdraw_issued_grants(Db& db) {
  TW_CHECK(db_exec(db, "UPDATE grants SET state = 'revoked' WHERE role = 'issued' AND state = 'active'"));
  const auto revoked = static_cast<uint64_t>(db.changes());
  TW_TRY(std::string seen, pack_rotations_seen(db));
  // Only a change of the row is looked at: one that is not a count starts again from one.
  const uint64_t count = parse_u64(seen).value_or(0);
  TW_CHECK(meta_set(db, kPackRotationsKey, std::to_string(count == UINT64_MAX ? 1 : count + 1)));
  TW_CHECK(db_exec(db, "DELETE FROM meta WHERE key = ?1", std::string_view(kPackRotationPendingKey)));
  return revoked;
}

}  // namespace

std::string new_pack_id() {
  uint8_t raw[32];
  random_bytes(raw, sizeof raw);
  return hex_encode({raw, sizeof raw}).substr(0, 16);
}

Result<PackManifest> save_pack(Db& db, const std::filesystem::path& data_dir, const Secret32& identity,
                               const std::vector<SectionText>& sections) {
  if (sections.empty()) return err("укажите хотя бы одну секцию");
  // A section that could never be opened again is refused before anything is read or written.
  for (const auto& [id, text] : sections)
    if (!is_valid_utf8(text)) return errf("секция {}: текст не в UTF-8", id);
  TW_TRY(FileLock lock, lock_pack(data_dir));
  TW_CHECK(settle_pack_rotation(db, data_dir));
  auto existing = read_pack_file(data_dir);
  auto keys = load_pack_keys(data_dir, identity);
  bool fresh = !existing || !keys || keys->pack_id != existing->id;
  std::string pack_id;
  SectionKeys map;
  if (fresh) {
    pack_id = new_pack_id();
    std::error_code ec;
    if (std::filesystem::exists(data_dir / kPackKeysFileName, ec)) {
      // The old keys (and the envelopes they open) must survive a new pack.
      TW_CHECK(backup_file(data_dir / kPackKeysFileName));
      TW_CHECK(backup_file(data_dir / kPackFileName));
    }
  } else {
    pack_id = keys->pack_id;
    map = std::move(keys->keys);
  }
  auto kp = KeyPair::from_secret(identity.data());
  if (!kp) return Error{kp.error()};

  std::vector<Envelope> envs;
  if (existing) {
    for (auto& e : existing->envelopes) {
      bool given = std::any_of(sections.begin(), sections.end(), [&](const SectionText& s) { return s.first == e.id; });
      if (!given) envs.push_back(std::move(e));
    }
  }
  for (const auto& [id, text] : sections) {
    auto it = map.find(id);
    if (it == map.end()) {
      Secret32 k;
      random_bytes(k.data(), 32);
      it = map.emplace(id, k).first;
    }
    TW_TRY(Envelope e, encrypt_section(it->second, pack_id, id, text));
    envs.push_back(std::move(e));
  }
  sort_envelopes(envs);

  PackFile pack;
  pack.v = "1";
  pack.id = pack_id;
  pack.owner = pubkey_hex(*kp);
  pack.created_at = existing ? existing->created_at : rfc3339_now();
  pack.updated_at = rfc3339_now();
  if (existing) pack.files_stats = existing->files_stats;
  pack.envelopes = std::move(envs);
  // The key file first: it keeps every key of the pack on disk and adds the new ones, so the
  // two files open each other whichever write a kill comes after.
  TW_CHECK(write_pack_keys(data_dir, identity, pack_id, map));
  TW_CHECK(write_pack_file(data_dir, pack, identity));
  PackManifest m = build_pack_manifest(pack);
  TW_CHECK(store_pack_manifest(db, m));
  return m;
}

Result<std::vector<SectionText>> load_pack_sections(const std::filesystem::path& data_dir, const Secret32& identity) {
  TW_TRY(FileLock lock, lock_pack(data_dir, LockMode::shared));
  TW_TRY(PackFile pack, read_pack_file(data_dir));
  TW_TRY(PackKeys keys, load_pack_keys(data_dir, identity));
  if (keys.pack_id != pack.id) return err(kMismatch);
  std::vector<SectionText> out;
  for (const auto& e : pack.envelopes) {
    auto it = keys.keys.find(e.id);
    if (it == keys.keys.end()) continue;
    TW_TRY(std::string text, decrypt_section(it->second, pack.id, e));
    out.emplace_back(e.id, std::move(text));
  }
  return out;
}

std::vector<PackSectionView> pack_section_list(const std::vector<SectionText>& sections) {
  std::vector<PackSectionView> out;
  for (const auto& [id, text] : sections) out.push_back({id, section_title(id), text});
  std::stable_sort(out.begin(), out.end(), [](const PackSectionView& a, const PackSectionView& b) {
    return table_position(a.id) < table_position(b.id);
  });
  return out;
}

OJson to_json(const PackSectionView& v) {
  OJson o = OJson::object();
  o["id"] = v.id;
  o["title"] = v.title;
  o["content"] = v.content;
  return o;
}

Result<std::vector<std::string>> rotate_pack_keys(Db& db, const std::filesystem::path& data_dir,
                                                  const Secret32& identity, const std::vector<std::string>& scope) {
  TW_TRY(FileLock lock, lock_pack(data_dir));
  TW_CHECK(settle_pack_rotation(db, data_dir));
  TW_TRY(PackFile pack, read_pack_file(data_dir));
  TW_TRY(PackKeys keys, load_pack_keys(data_dir, identity));
  if (keys.pack_id != pack.id) return err(kMismatch);
  std::vector<std::string> rotated;
  SectionKeys previous;  // the keys the pack file on disk is sealed under, for the rotated sections
  for (const auto& id : scope) {
    auto env = std::find_if(pack.envelopes.begin(), pack.envelopes.end(), [&](const Envelope& e) { return e.id == id; });
    if (env == pack.envelopes.end()) continue;
    auto key = keys.keys.find(id);
    if (key == keys.keys.end()) return errf("нет ключа секции {}", id);
    TW_TRY(std::string text, decrypt_section(key->second, pack.id, *env));
    Secret32 fresh;
    random_bytes(fresh.data(), 32);
    auto sealed = encrypt_section(fresh, pack.id, id, text);
    secure_zero(text.data(), text.size());
    if (!sealed) return Error{sealed.error()};
    *env = std::move(*sealed);
    previous.emplace(id, key->second);  // a repeated id keeps the key on disk
    key->second = fresh;
    rotated.push_back(id);
  }
  pack.updated_at = rfc3339_now();
  // The mark first: whoever takes the pack after a kill finishes the withdrawal when the pack
  // file was replaced, or drops the mark when it was not. A failure below settles at once.
  if (!previous.empty()) TW_CHECK(meta_set(db, kPackRotationPendingKey, rotation_mark(pack.id, keys.keys, previous)));
  auto written = [&]() -> Status {
    // Old and new keys, then the pack file, then the new keys alone: at every instant the key
    // file opens the pack file, and a rotation cut short is settled by the next load_pack_keys.
    TW_CHECK(write_pack_keys(data_dir, identity, pack.id, keys.keys, previous));
    TW_CHECK(write_pack_file(data_dir, pack, identity));
    if (!previous.empty()) TW_CHECK(write_pack_keys(data_dir, identity, pack.id, keys.keys));
    return ok_status();
  }();
  if (!written) {
    (void)settle_pack_rotation(db, data_dir);
    return Error{written.error()};
  }
  if (auto refreshed = refresh_pack_manifest(db, data_dir); !refreshed) {
    (void)settle_pack_rotation(db, data_dir);
    return Error{refreshed.error()};
  }
  return rotated;
}

Result<uint64_t> revoke_issued_grants(Db& db) {
  return immediate_transaction(db, [&]() -> Result<uint64_t> { return withdraw_issued_grants(db); });
}

Result<uint64_t> settle_pack_rotation(Db& db, const std::filesystem::path& data_dir) {
  // Read and decided in the transaction that withdraws: two settlers never both withdraw.
  return immediate_transaction(db, [&]() -> Result<uint64_t> {
    TW_TRY(std::optional<std::string> mark, meta_row(db, kPackRotationPendingKey));
    if (!mark) return uint64_t{0};
    if (rotation_reached_pack(*mark, data_dir)) return withdraw_issued_grants(db);
    TW_CHECK(db_exec(db, "DELETE FROM meta WHERE key = ?1", std::string_view(kPackRotationPendingKey)));
    return uint64_t{0};
  });
}

void settle_pack_rotation_at_start(Db& db, const std::filesystem::path& data_dir) {
  (void)pack_withdrawal_pending(db, data_dir);
}

bool pack_withdrawal_pending(Db& db, const std::filesystem::path& data_dir) {
  auto mark = meta_row(db, kPackRotationPendingKey);
  if (mark && !*mark) return false;
  // Only tried: a caller may hold the database, and the holder of the pack settles it itself.
  if (auto lock = lock_pack(data_dir, LockMode::shared, std::chrono::milliseconds(0)))
    if (settle_pack_rotation(db, data_dir)) return false;
  auto left = meta_row(db, kPackRotationPendingKey);
  return !left || left->has_value();
}

Result<std::string> pack_rotations_seen(Db& db) {
  TW_TRY(std::optional<std::string> seen, meta_row(db, kPackRotationsKey));
  return seen.value_or(std::string());
}

}  // namespace tw
