/*
 * Reads and writes settings by key in the meta table; the readers that return an optional go
 * through meta_get and so report a database failure as no value, while own_pubkey_hex runs its own
 * query and passes the failure on.
 */
#include "db/meta.hpp"

#include "util/text.hpp"

namespace tw {

std::optional<std::string> meta_get(Db& db, std::string_view key) {
  auto st = db.prepare("SELECT value FROM meta WHERE key = ?1");
  if (!st) return std::nullopt;
  st->bind(1, key);
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return st->opt_text(0);
}

Status meta_set(Db& db, std::string_view key, std::string_view value) {
  return db_exec(db,
                 "INSERT INTO meta(key, value) VALUES (?1, ?2)\n"
                 "ON CONFLICT(key) DO UPDATE SET value = ?2",
                 key, value);
}

std::optional<std::string> meta_get_nonempty(Db& db, std::string_view key) {
  auto v = meta_get(db, key);
  if (!v || trim_ws(*v).empty()) return std::nullopt;
  return v;
}

std::optional<uint32_t> pow_bits_get(Db& db) {
  auto v = meta_get(db, "pow_bits");
  if (!v) return std::nullopt;
  std::string_view s = trim_ws(*v);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    // Only one plus is stripped and blanks are not trimmed again, so "++5" and "+ 5" both end
    // here.
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps n below 2^32 before the next multiplication, so the 64-bit
    // sum cannot wrap however long the text; 4294967295 passes, 4294967296 gives none.
    if (n > 0xffffffffull) return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}

Result<std::string> own_pubkey_hex(Db& db) {
  TW_TRY(Stmt st, db.prepare("SELECT value FROM meta WHERE key = 'nostr_pubkey'"));
  TW_TRY(bool row, st.step());
  if (!row || st.is_null(0)) return err(kNoIdentity);
  return st.text(0);
}

}  // namespace tw
