#include "exchange/approval.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "exchange/access_requests.hpp"
#include "exchange/grant_journal.hpp"
#include "db/meta.hpp"
#include "db/transaction.hpp"
#include "files/blob_config.hpp"
#include "files/file_index.hpp"
#include "keystore/keystore.hpp"
#include "nip59/nip44.hpp"
#include "pack/lock.hpp"
#include "pack/manifest.hpp"
#include "pack/ops.hpp"
#include "pack/storage.hpp"
#include "util/encoding.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw {
namespace {

// The granted copy of the index: requested entries only, partial entries cut to their range,
// presigned links of granted chunks only. Records the ranges that are not the whole file.
Result<std::string> reduce_file_index(const FileIndex& index, const std::map<std::string, FileSpec>& specs,
                                      std::map<std::string, std::pair<uint64_t, uint64_t>>& ranges) {
  std::set<std::string> present;
  for (const auto& e : index.files) present.insert(e.id);
  std::vector<std::string> missing;
  for (const auto& [id, spec] : specs)
    if (!present.count(id)) missing.push_back(id);
  if (!missing.empty()) {
    std::string list;
    for (std::size_t i = 0; i < missing.size(); ++i) list += (i ? ", " : "") + missing[i];
    return errf("в пакете нет файлов с id: {}", list);
  }
  FileIndex reduced;
  reduced.v = index.v;
  // Handed to the employer: the store's public address only (an index saved before kept
  // the user information of its URLs).
  if (index.store) reduced.store = public_store_descriptor(*index.store);
  reduced.note = index.note;
  std::set<std::string> granted_chunks;
  for (const auto& e : index.files) {
    auto spec = specs.find(e.id);
    if (spec == specs.end()) continue;
    const auto& range = spec->second.range;
    if (range && !(range->first == 0 && !e.chunks.empty() && range->second + 1 == e.chunks.size())) {
      auto [first, last] = *range;
      if (e.chunks.empty()) return errf("файл «{}» пуст — диапазон чанков не выдать", e.name);
      if (last >= e.chunks.size())
        return errf("диапазон {}-{} для файла «{}» выходит за пределы: в файле {} чанк(ов)", first, last, e.name,
                    e.chunks.size());
      FileEntry part = e;
      part.chunks.assign(e.chunks.begin() + static_cast<std::ptrdiff_t>(first),
                         e.chunks.begin() + static_cast<std::ptrdiff_t>(last) + 1);
      part.chunk_start = first;
      part.partial = true;
      granted_chunks.insert(part.chunks.begin(), part.chunks.end());
      reduced.files.push_back(std::move(part));
      ranges[e.id] = {first, last};
    } else {
      granted_chunks.insert(e.chunks.begin(), e.chunks.end());
      reduced.files.push_back(e);
    }
  }
  for (const auto& [chunk, link] : index.presigned)
    if (granted_chunks.count(chunk)) reduced.presigned[chunk] = link;
  return serialize_file_index(reduced);
}

}  // namespace

Result<BuiltGrant> build_grant(const std::filesystem::path& data_dir, const KeyPair& keys, std::string_view employer,
                               std::string_view pack_id, const std::vector<std::string>& scope, int64_t ttl_seconds,
                               const std::optional<std::vector<std::string>>& file_specs,
                               std::chrono::milliseconds pack_wait) {
  // The keys and the file index of one state of the pack.
  TW_TRY(FileLock pack_lock, lock_pack(data_dir, LockMode::shared, pack_wait));
  TW_TRY(PackKeys pack_keys, load_pack_keys(data_dir, keys.secret()));
  if (pack_keys.pack_id != pack_id) return err("пакет не найден или ключи не совпадают");
  GrantPayload g;
  g.employer = ascii_lower(trim_ws(employer));
  TW_TRY(Secret32 shared, ecdh_shared_x(keys.secret(), g.employer));
  g.candidate = pubkey_hex(keys);
  g.packId = std::string(pack_id);
  // Announced once the pack file on disk carries the candidate's signature: from then on a copy
  // without it is not the candidate's. A pack last written before files were signed is read
  // the older way until its next save.
  if (auto on_disk = read_pack_file(data_dir))
    g.packSigned = on_disk->id == pack_id && pack_file_signature(*on_disk, g.candidate) == PackSignature::valid;
  g.scope = scope;
  TW_TRY(auto specs, parse_file_specs(file_specs.value_or(std::vector<std::string>{})));
  const bool with_files = !specs.empty();
  bool files_nowhere = false;
  for (const auto& section : scope) {
    auto key = pack_keys.keys.find(section);
    if (key == pack_keys.keys.end()) return errf("в пакете нет секции {}", section);
    if (with_files && section == "files") continue;
    g.wraps.push_back(wrap_section_key(shared, g.packId, section, key->second));
  }
  if (with_files) {
    if (std::find(scope.begin(), scope.end(), "files") == scope.end())
      return errf("отдельные файлы выдаются только вместе с секцией {}", "files");
    TW_TRY(FileIndex index, load_file_index(data_dir, keys.secret()));
    GrantFiles files;
    TW_TRY(std::string reduced, reduce_file_index(index, specs, files.ranges));
    for (const auto& [id, spec] : specs) files.ids.push_back(id);
    Secret32 index_key;
    random_bytes(index_key.data(), index_key.size());
    KeyWrap sealed = seal_for_grant(index_key, g.packId, kFileIndexSection, as_bytes(reduced));
    secure_zero(reduced.data(), reduced.size());
    KeyWrap kw = wrap_section_key(shared, g.packId, kFileIndexSection, index_key);
    files.keyNonce = std::move(kw.nonce);
    files.keyCiphertext = std::move(kw.ciphertext);
    files.nonce = std::move(sealed.nonce);
    files.ciphertext = std::move(sealed.ciphertext);
    g.files = std::move(files);
    files_nowhere = !index.store;
  } else if (std::find(scope.begin(), scope.end(), "files") != scope.end()) {
    TW_TRY(FileIndex index, load_file_index(data_dir, keys.secret()));
    files_nowhere = !index.files.empty() && !index.store;
  }
  Bytes id(8);
  random_bytes(id.data(), id.size());
  g.id = hex_encode(id);
  g.createdAt = unix_now();
  g.expiresAt = sat_add(g.createdAt, ttl_seconds);
  std::string content = serialize_grant_payload(g);
  return BuiltGrant{std::move(content), std::move(g), files_nowhere};
}

namespace {

Result<PackFile> read_grant_pack(const std::filesystem::path& data_dir, const GrantPayload& grant,
                                 const std::optional<std::filesystem::path>& pack_file) {
  PackFile pack;
  if (pack_file) {
    auto text = read_file(*pack_file, kPackFileMaxBytes);
    if (!text) return err(std::move(text).error());  // "{path}: {cause}"
    auto read = pack_file_from_text(*text);
    if (!read) return errf("{}: {}", pack_file->string(), read.error());
    pack = std::move(*read);
  } else {
    TW_TRY(PackFile own, read_pack_file(data_dir));
    pack = std::move(own);
  }
  if (pack.id != grant.packId)
    return errf("файл пакета {} не совпадает с грантом (ожидался {})", pack.id, grant.packId);
  // Only the candidate's signature vouches for what the file says ("updatedAt", the key checks):
  // a file it does not vouch for is refused before it can tell anything. A grant that does not
  // announce signatures, with a file that carries none, is read as before.
  const std::string shown = (pack_file ? *pack_file : data_dir / kPackFileName).string();
  switch (pack_file_signature(pack, grant.candidate)) {
    case PackSignature::valid:
      break;
    case PackSignature::absent:
      if (!grant.packSigned) break;
      return errf("файл пакета {} не подписан кандидатом — он повреждён или не от кандидата: попросите у кандидата "
                  "целую копию",
                  shown);
    case PackSignature::invalid:
      return errf("подпись файла пакета {} не сходится с ключом кандидата — файл повреждён или не от кандидата: "
                  "попросите у кандидата целую копию",
                  shown);
  }
  return pack;
}

// `fault` tells why a section whose key unwrapped does not open its envelope.
Result<std::vector<std::pair<std::string, std::string>>> open_sections_of(const KeyPair& keys,
                                                                         const GrantPayload& grant,
                                                                         const PackFile& pack, SectionFault& fault) {
  TW_TRY(Secret32 shared, ecdh_shared_x(keys.secret(), grant.candidate));
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& w : grant.wraps) {
    auto env = std::find_if(pack.envelopes.begin(), pack.envelopes.end(),
                            [&](const Envelope& e) { return e.id == w.section; });
    if (env == pack.envelopes.end()) continue;
    TW_TRY(Secret32 key, unwrap_section_key(shared, grant.packId, w.section, w.nonce, w.ciphertext,
                                            "не удалось развернуть ключ секции (грант не для этого ключа?)",
                                            "повреждённая обёртка ключа"));
    TW_TRY(std::string text, decrypt_section(key, grant.packId, *env, &fault));
    out.emplace_back(w.section, std::move(text));
  }
  return out;
}

// Meta row of a received grant closed by a pack file sealed under other keys: that file's
// "updatedAt". Only a file at least as new that opens again makes the grant active.
std::string grant_closed_key(std::string_view grant_id) { return fmt::format("grant_closed_by:{}", grant_id); }
// How far ahead of this clock an unsigned close may be dated and still be a file's date.
constexpr int64_t kCloseDateSlack = 86400;
// Set beside it when the closing file carried the candidate's signature.
std::string grant_closed_signed_key(std::string_view grant_id) {
  return fmt::format("grant_closed_signed:{}", grant_id);
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> open_grant_sections(
    const std::filesystem::path& data_dir, const KeyPair& keys, const GrantPayload& grant,
    const std::optional<std::filesystem::path>& pack_file) {
  if (grant.expiresAt > 0 && grant.expiresAt < unix_now()) return err("срок гранта истёк");
  TW_TRY(PackFile pack, read_grant_pack(data_dir, grant, pack_file));
  SectionFault fault = SectionFault::none;
  return open_sections_of(keys, grant, pack, fault);
}

Result<ApprovalResult> approve_access_request(const std::filesystem::path& data_dir, DbAccess& dba,
                                              std::string_view password, std::string_view request_id,
                                              const std::vector<std::string>& scope,
                                              const std::optional<std::vector<std::string>>& file_specs,
                                              int64_t ttl_seconds, std::chrono::milliseconds pack_wait) {
  TW_TRY(KeyPair keys, keystore_open(data_dir, password));
  // A pack file that is there but does not read is said with its reason, not as missing.
  TW_TRY(PackFile pack_file, read_pack_file(data_dir));
  const PackManifest manifest = build_pack_manifest(pack_file);
  std::string employer;
  bool private_lane = false;
  TW_CHECK(dba.with([&](Db& db) -> Status {
    TW_TRY(Stmt st, db.prepare("SELECT from_pubkey, state FROM requests WHERE id = ?1"));
    st.bind(1, request_id);
    TW_TRY(bool row, st.step());
    if (!row) return err("заявка не найдена");
    TW_TRY(employer, column_text(st, 0));
    TW_TRY(auto private_relays, select_relays(db, "write", std::string_view("private")));
    private_lane = !private_relays.empty();
    // No relay to send to is said before anything is journalled.
    TW_CHECK(private_write_relays(db));
    return {};
  }));
  std::vector<std::string> granted = scope;
  if (granted.empty())
    for (const auto& s : manifest.sections) granted.push_back(s.id);
  // The grant is built under the pack's lock, let go before the relays are asked; the database
  // is not held across either. The grant is journalled "active" in that hold, before its wrap
  // leaves, in one transaction with the request's link and its state "approved": a program cut
  // short at any later step leaves it listed as given (it may have reached the employer) with
  // the request answered, and a rotation after the hold finds the row and withdraws it. The
  // rotations counted with the row tell the record whether one did.
  BuiltGrant built;
  std::string rotations;
  {
    TW_TRY(FileLock pack_lock, lock_pack(data_dir, LockMode::shared, pack_wait));
    TW_TRY(built, build_grant(data_dir, keys, employer, manifest.id, granted, ttl_seconds, file_specs, pack_wait));
    TW_CHECK(dba.with([&](Db& db) -> Status {
      // A rotation cut short is finished first: the grants it withdraws are not this one.
      TW_CHECK(settle_pack_rotation(db, data_dir));
      TW_CHECK(immediate_transaction(db, [&]() -> Status {
        TW_TRY(rotations, pack_rotations_seen(db));
        TW_TRY(bool fresh, upsert_grant(db, built.payload, "issued", "active"));
        if (!fresh) return errf("грант {} уже есть в журнале — повторите", built.payload.id);
        TW_CHECK(meta_set(db, grant_request_key(built.payload.id), request_id));
        return set_request_state(db, request_id, "approved");
      }));
      return {};
    }));
  }
  GrantWrapRequest req;
  req.sender = &keys;
  req.recipient = built.payload.employer;
  req.content = built.content;
  req.sender_tag = private_lane;
  auto published = publish_grant_wrap(dba, keys, req);
  if (!published) {
    // No relay took a wrap (none was made, or every relay that answered refused it): the row
    // stays, as not published.
    (void)dba.with([&](Db& db) -> Status {
      return immediate_transaction(db, [&]() -> Status {
        TW_CHECK(upsert_grant(db, built.payload, "issued", "pending"));
        return set_request_state(db, request_id, "approve_failed");
      });
    });
    return Error{std::move(published).error()};
  }
  GrantWrapPublish sent = std::move(*published);
  // A wrap no relay took is recorded "pending" (not published) and the request "approve_failed";
  // the row is never dropped: a relay that got the wrap without answering may still deliver it.
  const bool accepted =
      std::any_of(sent.relays.begin(), sent.relays.end(), [](const RelayPublishResult& r) { return r.publishOk; });
  // The grant is out: a record that fails now is told, and the approval still stands (failing
  // it would invite a second grant for the same request).
  std::vector<std::string> warnings;
  const std::string& gid = built.payload.id;
  // The record is made in a shared hold of the pack, as the build was: a rotation cut short
  // meanwhile (killed after it replaced the pack file) is settled before the check, and one
  // still under way has either withdrawn the grants before it or finds the row after it. A pack
  // held past the wait leaves the check to the rotation's own end or to its settle.
  auto hold = lock_pack(data_dir, LockMode::shared, pack_wait);
  auto recorded = dba.with([&](Db& db) -> Status {
    if (hold) (void)settle_pack_rotation(db, data_dir);
    // The check, the row and the request in one transaction: a rotation's withdrawal is wholly
    // before it (and seen here) or after it (and finds the row); the row's state and the
    // request's are written together or not at all.
    bool withdrawn = false, withdrawing = false;
    auto journalled = immediate_transaction(db, [&]() -> Status {
      TW_TRY(std::string now_seen, pack_rotations_seen(db));
      withdrawn = now_seen != rotations;
      withdrawing = !withdrawn && accepted && meta_get(db, kPackRotationPendingKey).has_value();
      TW_CHECK(upsert_grant(db, built.payload, "issued", withdrawn ? "revoked" : accepted ? "active" : "pending"));
      TW_CHECK(meta_set(db, grant_request_key(gid), request_id));
      return set_request_state(db, request_id, accepted ? "approved" : "approve_failed");
    });
    if (!journalled)
      warnings.push_back(fmt::format("грант {} выдан, но его состояние в журнале грантов и состояние заявки не "
                                     "обновлены: {}",
                                     gid, journalled.error()));
    else if (withdrawn)
      warnings.push_back(fmt::format("грант {} выдан, но пока он отправлялся, ключи пакета сменились: работодатель "
                                     "его не откроет, и он записан отозванным — выдайте доступ снова",
                                     gid));
    else if (withdrawing)
      warnings.push_back(fmt::format("грант {} выдан, но пока он отправлялся, другая программа начала менять ключи "
                                     "пакета: если она их сменит, работодатель его не откроет и грант будет "
                                     "отозван — тогда выдайте доступ снова",
                                     gid));
    return {};
  });
  if (!recorded) warnings.push_back(fmt::format("грант {} выдан, но не записан: {}", gid, recorded.error()));
  return ApprovalResult{std::move(built.payload), std::move(sent.wrap), std::move(sent.relays), std::move(warnings),
                        built.files_nowhere};
}

Result<ApprovalResult> approve_access_request(const std::filesystem::path& data_dir, Db& db,
                                              std::string_view password, std::string_view request_id,
                                              const std::vector<std::string>& scope,
                                              const std::optional<std::vector<std::string>>& file_specs,
                                              int64_t ttl_seconds, std::chrono::milliseconds pack_wait) {
  DirectDb direct(db);
  return approve_access_request(data_dir, direct, password, request_id, scope, file_specs, ttl_seconds, pack_wait);
}

Result<std::vector<std::pair<std::string, std::string>>> open_grant(
    const std::filesystem::path& data_dir, Db& db, std::string_view password, std::string_view grant_id,
    const std::optional<std::filesystem::path>& pack_file) {
  TW_TRY(KeyPair keys, keystore_open(data_dir, password));
  return open_grant_as(data_dir, db, keys, grant_id, pack_file);
}

Result<std::vector<std::pair<std::string, std::string>>> open_grant_as(
    const std::filesystem::path& data_dir, Db& db, const KeyPair& keys, std::string_view grant_id,
    const std::optional<std::filesystem::path>& pack_file, GrantPayload* read) {
  std::string stored;
  {
    TW_TRY(Stmt st, db.prepare("SELECT payload FROM grants WHERE id = ?1"));
    st.bind(1, grant_id);
    TW_TRY(bool row, st.step());
    if (!row) return err("грант не найден в журнале — сначала загрузите гранты");
    TW_TRY(stored, column_text(st, 0));
  }
  if (stored.empty()) return err("в журнале нет полезной нагрузки гранта");
  const std::string own = pubkey_hex(keys);
  GrantPayload grant;
  if (auto direct = grant_payload_from_json(stored)) {
    grant = std::move(*direct);
    if (ascii_lower(grant.employer) != own) return err("грант выдан другому ключу");
    if (grant.expiresAt > 0 && grant.expiresAt < unix_now()) return err("срок гранта истёк");
  } else {
    TW_TRY(Event ev, event_from_json(stored));
    TW_TRY(GrantPayload checked, grant_from_rumor(ev, own));
    grant = std::move(checked);
  }
  if (read) *read = grant;
  if (grant.expiresAt > 0 && grant.expiresAt < unix_now()) return err("срок гранта истёк");
  TW_TRY(PackFile pack, read_grant_pack(data_dir, grant, pack_file));
  SectionFault fault = SectionFault::none;
  auto opened = open_sections_of(keys, grant, pack, fault);
  const auto written = parse_rfc3339(pack.updated_at);
  const bool vouched = pack_file_signature(pack, grant.candidate) == PackSignature::valid;
  if (opened) {
    // The keys open this file: a grant closed by a file no newer than this one stands again,
    // compared to the last digit of the fractions the two dates carry (a rotation may follow a
    // save within the second). A close the candidate did not sign for (recorded before files
    // were signed) is dated by a file nothing vouched for: its date still counts, unless it lies
    // further ahead than any clock could, when only a forged copy can have carried it. With no
    // close recorded, any file that opens reopens the grant.
    // A failure here leaves the state for the next open and does not undo this one.
    auto closed_by = meta_get(db, grant_closed_key(grant.id));
    const auto closing = closed_by ? parse_rfc3339(*closed_by) : std::nullopt;
    const bool closing_signed = closing && meta_get(db, grant_closed_signed_key(grant.id)).has_value();
    const auto order = closing ? compare_rfc3339(pack.updated_at, *closed_by) : std::nullopt;
    const bool not_older = order && *order != std::strong_ordering::less;
    const bool far_ahead = closing && !closing_signed && *closing > sat_add(unix_now(), kCloseDateSlack);
    if (!closing || (vouched && (not_older || far_ahead)))
      (void)immediate_transaction(db, [&]() -> Status {
        TW_CHECK(db_exec(db, "UPDATE grants SET state = 'active' WHERE id = ?1 AND role = 'received' "
                             "AND state = 'revoked'", grant.id));
        TW_CHECK(db_exec(db, "DELETE FROM meta WHERE key = ?1", grant_closed_key(grant.id)));
        return db_exec(db, "DELETE FROM meta WHERE key = ?1", grant_closed_signed_key(grant.id));
      });
    return opened;
  }
  if (fault == SectionFault::damaged)
    return errf("{} — файл пакета повреждён: попросите у кандидата целую копию", opened.error());
  if (fault != SectionFault::other_key) return opened;
  // The file is sealed under other keys than the grant carries. Written after the grant was
  // issued, it means the candidate changed the keys since: the journal says the grant is
  // withdrawn. An older file may just predate the grant.
  // Compared as instants, to the fraction the file's date carries (the grant's has none).
  const auto age = written ? compare_rfc3339(pack.updated_at, rfc3339(grant.createdAt)) : std::nullopt;
  if (!written || (age ? *age == std::strong_ordering::less : *written < grant.createdAt))
    return errf("{} — файл пакета старше гранта: попросите у кандидата свежий файл пакета", opened.error());
  // Only a file the candidate signed says the keys changed: an unsigned one may be anyone's.
  if (!vouched)
    return errf("{} — ключи в файле пакета не те, что в гранте, а файл не подписан кандидатом: он устарел или не "
                "от кандидата; попросите у кандидата свежий файл пакета",
                opened.error());
  TW_CHECK(immediate_transaction(db, [&]() -> Status {
    TW_CHECK(db_exec(db, "UPDATE grants SET state = 'revoked' WHERE id = ?1 AND role = 'received'", grant.id));
    if (db.changes() == 0) return ok_status();
    // The newest signed file found sealed under other keys is the one a reopening file must match.
    auto closed_by = meta_get(db, grant_closed_key(grant.id));
    const auto closing = closed_by ? parse_rfc3339(*closed_by) : std::nullopt;
    const bool closing_signed = closing && meta_get(db, grant_closed_signed_key(grant.id)).has_value();
    if (closing_signed && compare_rfc3339(*closed_by, pack.updated_at) == std::strong_ordering::greater)
      return ok_status();
    TW_CHECK(meta_set(db, grant_closed_key(grant.id), pack.updated_at));
    return meta_set(db, grant_closed_signed_key(grant.id), "1");
  }));
  return errf("{} — кандидат, вероятно, отозвал доступ: ключи пакета сменились после выдачи гранта", opened.error());
}

std::string granted_files_summary(std::string_view index_text) {
  FileIndex index = parse_file_index(index_text);
  OJson files = OJson::array();
  for (const auto& e : index.files) {
    OJson f = OJson::object();
    f["name"] = e.name;
    f["size"] = e.size;
    f["mime"] = e.mime;
    f["partial"] = e.partial;
    f["chunkStart"] = e.chunk_start;
    f["chunkCount"] = e.chunks.size();
    files.push_back(std::move(f));
  }
  OJson o = OJson::object();
  o["files"] = std::move(files);
  o["store"] = index.store ? OJson(index.store->kind) : OJson(nullptr);
  o["note"] = index.note ? OJson(*index.note) : OJson(nullptr);
  for (auto& e : index.files) secure_zero_string(e.key);
  return dump_compact(o);
}

void summarize_granted_files(std::vector<std::pair<std::string, std::string>>& sections) {
  for (auto& [id, text] : sections) {
    if (id != "files") continue;
    std::string summary = granted_files_summary(text);
    secure_zero_string(text);
    text = std::move(summary);
  }
}

}  // namespace tw
