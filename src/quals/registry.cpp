/*
 * Keeps the issuer's local map from slot keys to bit positions together with the bit list, and
 * reads indexed status lists from the database. A caller loads the registry, takes an index or
 * applies changes to the in-memory copy, then saves it; nothing in between touches the file. Bit i
 * sits in byte i / 8 under mask 1 << (i % 8), and writer and reader must agree on that. Indexes
 * are handed out upwards from next, so a later slot does not share an earlier one's bit.
 */
#include "quals/registry.hpp"

#include <bit>
#include <system_error>

#include "sdjwt/status_bits.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace tw {
namespace {

constexpr uint64_t kMaxListBits = kStatusBitsMaxBytes * 8;

// Rounds up without adding to length first, which could overflow near the top of the range: 8 bits
// give 1 byte, 9 give 1 + 1 = 2. Zero counts as one bit, so a list has at least one byte.
uint64_t byte_count(uint64_t length) {
  uint64_t bits = length == 0 ? 1 : length;
  return bits / 8 + (bits % 8 ? 1 : 0);
}

Result<StatusRegistry> fresh_registry() {
  StatusRegistry r;
  Bytes zeros(byte_count(r.length), 0);
  TW_TRY(r.bits, encode_status_list(zeros));
  return r;
}

Result<StatusRegistry> parse_registry(std::string_view text) {
  TW_TRY(Json v, parse_json(text, ParseLimits{.max_bytes = kQualStatusMaxBytes}));
  TW_TRY(const Json* obj, as_object(v));
  Fields f{*obj};
  StatusRegistry r;
  TW_TRY(r.next, f.u64("next"));
  TW_TRY(r.length, f.u64("length"));
  TW_TRY(r.bits, f.str("bits"));
  TW_TRY(Json slots, f.any("slots"));
  TW_TRY(const Json* so, as_object(slots));
  for (const auto& [k, val] : so->items()) {
    // A non-negative value held as a signed integer is accepted too; fractions, negatives and
    // other kinds refuse the whole registry rather than dropping one slot.
    if (!val.is_number_unsigned() && !(val.is_number_integer() && val.get<int64_t>() >= 0))
      return errf("slots: invalid type: {}, expected u64", describe_json_kind(val));
    r.slots[k] = val.get<uint64_t>();
  }
  if (r.bits.empty()) return err("пустой список bits");
  if (r.length == 0) return err("length равен 0");
  return r;
}

}  // namespace

std::string status_registry_text(const StatusRegistry& reg) {
  OJson o = OJson::object();
  o["next"] = reg.next;
  o["length"] = reg.length;
  o["bits"] = reg.bits;
  OJson slots = OJson::object();
  for (const auto& [k, v] : reg.slots) slots[k] = v;  // std::map: byte order
  o["slots"] = std::move(slots);
  return dump_pretty(o);
}

Result<StatusRegistry> status_registry_load(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kStatusRegistryFile;
  std::error_code ec;
  // Only a definite answer that the file is missing starts a fresh registry. When the lookup
  // itself fails, ec is set and the read below is tried instead.
  if (!std::filesystem::exists(path, ec) && !ec) return fresh_registry();
  auto text = read_data_file(path, kQualStatusMaxBytes);
  if (!text) return errf("реестр статусов {}", text.error());
  auto reg = parse_registry(*text);
  if (!reg)
    return errf("реестр статусов {}: {} — файл не изменён; восстановите его из копии, иначе индексы повторятся",
                path.string(), reg.error());
  return reg;
}

Status status_registry_save(const std::filesystem::path& data_dir, const StatusRegistry& reg) {
  return write_file_atomic(data_dir / kStatusRegistryFile, status_registry_text(reg), 0600);
}

Result<uint64_t> status_registry_take(StatusRegistry& reg, const std::string& slot) {
  const uint64_t idx = reg.next;
  if (idx >= reg.length) {
    if (idx >= kMaxListBits) return errf("status-лист заполнен: индекс {} больше предела {} бит", idx, kMaxListBits);
    TW_TRY(Bytes bytes, decode_status_bits(reg.bits, reg.length));
    // Starting from at least 8 keeps the doubling from sticking at zero, and the check above puts
    // idx below the cap, so the loop ends. With length and next both 131072, one doubling gives
    // 262144 bits, or 32768 bytes.
    uint64_t length = std::max<uint64_t>(reg.length, 8);
    while (length <= idx) length = std::min(length * 2, kMaxListBits);
    bytes.resize(byte_count(length), 0);
    TW_TRY(reg.bits, encode_status_list(bytes));
    reg.length = length;
  }
  // The counter moves only after the growth has succeeded, so a failed take leaves next and slots
  // as they were.
  reg.next = idx + 1;
  reg.slots[slot] = idx;
  return idx;
}

Result<StatusSetPlan> status_registry_apply(StatusRegistry& reg, bool init, const std::optional<std::string>& revoke,
                                            const std::optional<std::string>& restore) {
  TW_TRY(Bytes bytes, decode_status_bits(reg.bits, reg.length));
  // Clearing touches the bits alone: next and slots stay, so earlier slots can still be revoked by
  // name.
  if (init) std::fill(bytes.begin(), bytes.end(), 0);
  StatusSetPlan plan;
  auto apply = [&](const std::string& slot, bool set) -> Status {
    auto it = reg.slots.find(slot);
    if (it == reg.slots.end())
      return errf("слот «{}» не найден в локальном реестре статусов — выпускайте SD-JWT с --sd на этом узле", slot);
    const uint64_t idx = it->second;
    if (idx / 8 >= bytes.size())
      return errf("слот «{}»: индекс {} вне status-листа ({} бит) — бит не изменён", slot, idx, reg.length);
    // Index 10 is byte 1 with mask 1 << 2 = 4.
    const uint8_t mask = static_cast<uint8_t>(1u << (idx % 8));
    if (set) bytes[idx / 8] |= mask;
    else bytes[idx / 8] &= static_cast<uint8_t>(~mask);
    plan.changes.push_back({slot, idx, set});
    return ok_status();
  };
  if (revoke) TW_CHECK(apply(*revoke, true));
  if (restore) TW_CHECK(apply(*restore, false));
  for (uint8_t b : bytes) plan.revoked_bits += static_cast<uint64_t>(std::popcount(b));
  // Encoding comes last, so an unknown slot or an index without a bit returns earlier with
  // reg.bits unchanged, even when revoke had already worked on the decoded copy.
  TW_TRY(reg.bits, encode_status_list(bytes));
  return plan;
}

Result<std::optional<StatusList>> status_list_get(Db& db, std::string_view issuer) {
  TW_TRY(Stmt st, db.prepare("SELECT issuer, revoked, bits, length, event_id, created_at FROM status_lists WHERE issuer = ?1"));
  st.bind(1, ascii_lower(trim_ws(issuer)));
  TW_TRY(bool row, st.step());
  if (!row) return std::optional<StatusList>();
  StatusList s;
  s.issuer = st.text(0);
  s.revoked = split_list(st.text(1));
  s.bits = st.text(2);
  s.length = st.i64(3) < 1 ? 0 : st.i64(3);
  s.event_id = st.text(4);
  s.created_at = st.i64(5);
  return std::optional<StatusList>(std::move(s));
}

Result<int> status_list_bit(Db& db, std::string_view issuer, uint64_t index) {
  TW_TRY(std::optional<StatusList> s, status_list_get(db, issuer));
  if (!s || s->bits.empty()) return 2;
  TW_TRY(Bytes bytes, decode_status_bits(s->bits, static_cast<uint64_t>(s->length)));
  if (index / 8 < bytes.size() && (bytes[index / 8] & (1u << (index % 8)))) return 1;
  return 0;
}

Result<int> status_list_revoked_event(Db& db, std::string_view issuer, std::string_view entry) {
  TW_TRY(std::optional<StatusList> s, status_list_get(db, issuer));
  if (!s) return 2;
  for (const auto& r : s->revoked)
    if (r == entry) return 1;
  return 0;
}

}  // namespace tw
