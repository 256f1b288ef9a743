/*
 * Maintains the trusted_issuers table and lists indexed qualifications against it. Keys are
 * trimmed and lowercased both on adding and on removing, so an issuer typed in another case meets
 * the same row. The listing loads the key set once and passes it with now to the conversion of
 * each row.
 */
#include "quals/trust.hpp"

#include "cards/qualifications.hpp"
#include "cards/text.hpp"
#include "crypto/event.hpp"
#include "util/encoding.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw {

Json to_value(const TrustedIssuerView& v) {
  return Json{{"pubkey", v.pubkey}, {"npub", v.npub}, {"name", v.name}};
}

Result<bool> trusted_issuer_add(Db& db, std::string_view pubkey, std::string_view name) {
  const std::string key = ascii_lower(trim_ws(pubkey));
  if (!is_hex64(key)) return err("pubkey издателя должен быть hex (64 символа)");
  TW_CHECK(db.exec("BEGIN IMMEDIATE"));
  // The work sits in a lambda so that an early return from a failed step lands in r and reaches
  // the rollback below. The immediate transaction takes the write lock before the lookup, so no
  // other connection can insert the key between check and insert.
  auto body = [&]() -> Result<bool> {
    {
      TW_TRY(Stmt st, db.prepare("SELECT 1 FROM trusted_issuers WHERE pubkey = ?1"));
      st.bind(1, key);
      TW_TRY(bool row, st.step());
      // An issuer already present keeps its stored name; false still goes through the commit,
      // which closes the transaction.
      if (row) return false;
    }
    TW_CHECK(db_exec(db, "INSERT INTO trusted_issuers(pubkey, name, added_at) VALUES (?1, ?2, ?3)", key,
                     std::string(trim_ws(name)), rfc3339_now()));
    return true;
  };
  auto r = body();
  if (!r) {
    (void)db.exec("ROLLBACK");
    return r;
  }
  TW_CHECK(db.exec("COMMIT"));
  return r;
}

Result<bool> trusted_issuer_remove(Db& db, std::string_view pubkey) {
  TW_CHECK(db_exec(db, "DELETE FROM trusted_issuers WHERE pubkey = ?1", ascii_lower(trim_ws(pubkey))));
  // The count belongs to the latest statement, so nothing may run between the delete and this
  // read.
  return db.changes() > 0;
}

Result<std::vector<TrustedIssuer>> trusted_issuers_list(Db& db) {
  std::vector<TrustedIssuer> out;
  TW_TRY(Stmt st, db.prepare("SELECT pubkey, name, added_at FROM trusted_issuers ORDER BY added_at"));
  while (true) {
    TW_TRY(bool row, st.step());
    if (!row) break;
    out.push_back({st.text(0), st.text(1), st.text(2)});
  }
  return out;
}

TrustedIssuerView trusted_issuer_view(const TrustedIssuer& t) {
  TrustedIssuerView v{t.pubkey, "", t.name};
  if (auto n = npub_encode(t.pubkey)) v.npub = *n;
  return v;
}

Result<std::vector<QualificationView>> quals_list(Db& db, std::string_view subject, int64_t now) {
  TW_TRY(std::set<std::string> trusted, trusted_issuer_keys(db));
  TW_TRY(Stmt st, db.prepare(std::string("SELECT ") + kQualificationViewColumns +
                             "\n"
                             "FROM qualifications\n"
                             "WHERE (?1 = '' OR subject = ?1)\n"
                             "ORDER BY issued_at DESC"));
  // The subject is compared as passed, with no trimming or lowercasing, unlike the issuer keys
  // above.
  st.bind(1, subject);
  std::vector<QualificationView> out;
  while (true) {
    TW_TRY(bool row, st.step());
    if (!row) break;
    out.push_back(qualification_view_from_row(st, now, trusted));
  }
  return out;
}

}  // namespace tw
