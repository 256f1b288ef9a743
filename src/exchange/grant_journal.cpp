/*
 * Keeps the grants table: verified grants go in, and rows come back out as GrantView for display.
 * A relay poll has two roads, wraps and plain kind 30080 events; both yield GrantItem, which
 * fetch_grants hands to upsert_grant one at a time. upsert_grant does not check who signed a
 * payload, so that must happen before it is called. The full payload is stored as JSON beside the
 * columns, and list_grants parses it again for the pack id, file ids and ranges, which it does not
 * read from columns.
 */
#include "exchange/grant_journal.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "db/meta.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "exchange/journal_fetch.hpp"
#include "exchange/access_requests.hpp"
#include "keystore/keystore.hpp"
#include "pack/inbox.hpp"
#include "pack/ops.hpp"
#include "peer/peer.hpp"
#include "records/convert.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw {

OJson to_json(const GrantView& v) {
  OJson ranges = OJson::object();
  // A range of first 0 and last 3 becomes [0,3]; a file with no entry in the map gets no key here,
  // though its id is still listed under files.
  for (const auto& [id, r] : v.ranges) ranges[id] = OJson::array({r.first, r.second});
  OJson o = OJson::object();
  o["id"] = v.id;
  o["role"] = v.role;
  o["peer"] = v.peer;
  o["peerNpub"] = v.peerNpub;
  o["npub"] = v.npub;
  o["scope"] = v.scope;
  o["state"] = v.state;
  o["expiresAt"] = v.expiresAt;
  o["createdAt"] = v.createdAt;
  o["packId"] = v.packId;
  o["eventId"] = v.eventId;
  o["files"] = v.files;
  o["ranges"] = std::move(ranges);
  o["requestId"] = v.requestId;
  return o;
}

Json to_value(const GrantView& v) { return to_generic(to_json(v)); }

Result<bool> upsert_grant(Db& db, const GrantPayload& payload, std::string_view role, std::string_view state) {
  const std::string json = serialize_grant_payload(payload);
  // The row is filed under the other party: the candidate for "received", the employer for any
  // other role.
  const std::string& peer = role == "received" ? payload.candidate : payload.employer;
  const std::string scope = join_stored_list(payload.scope);
  const std::string expires = rfc3339_or_now(payload.expiresAt);
  // The lookup and the write share one transaction, so the row the decision rests on is the row
  // that gets changed.
  return immediate_transaction(db, [&]() -> Result<bool> {
    TW_TRY(Stmt sel, db.prepare("SELECT role, peer_pubkey FROM grants WHERE id = ?1"));
    sel.bind(1, payload.id);
    TW_TRY(bool known, sel.step());
    if (!known) {
      // Parameter ?2 fills both peer_did and peer_pubkey. The literal demo = 0 matters because
      // list_grants selects only such rows.
      TW_CHECK(db_exec(db,
                       "INSERT INTO grants(id, peer_did, scope, mode, state, expires_at, created_at, demo, role, "
                       "payload, peer_pubkey) VALUES (?1, ?2, ?3, 'M1', ?4, ?5, ?6, 0, ?7, ?8, ?2)",
                       payload.id, peer, scope, state, expires, rfc3339_or_now(payload.createdAt), role, json));
      // Reached only for a new id, so polling the same grant again adds no second inbox row.
      if (role == "received")
        TW_CHECK(add_inbox_row(db, inbox_grant_id(payload.id), peer, kInboxKindGrant,
                               scope_summary(payload.scope, "все выданные разделы")));
      return true;
    }
    // A colliding id of another role or counterpart leaves that row alone.
    if (sel.text(0) != role || ascii_lower(sel.text(1)) != ascii_lower(peer)) return false;
    // The CASE reads the state before the update: a "revoked" row given "active" stays revoked,
    // while an "active" row given "expired" becomes expired. Scope, payload and expiry are
    // replaced in either case; created_at is kept.
    TW_CHECK(db_exec(db,
                     "UPDATE grants SET state = CASE WHEN state = 'revoked' THEN 'revoked' ELSE ?2 END, "
                     "scope = ?3, payload = ?4, expires_at = ?5 WHERE id = ?1",
                     payload.id, state, scope, json, expires));
    return false;
  });
}

Result<GrantPayload> grant_from_rumor(const Event& ev, std::string_view own) {
  // The signature comes first because the later comparison with ev.pubkey proves nothing about an
  // unverified event.
  TW_CHECK(verify_event(ev));
  if (ev.kind != 30080) return err("это не грант доступа");
  auto p = grant_payload_from_json(ev.content);
  if (!p) return errf("грант: {}", p.error());
  if (ascii_lower(p->employer) != ascii_lower(own)) return err("грант выдан другому ключу");
  // The candidate in the payload is only a claim by whoever wrote it; matching it to the signing
  // key ties the two together. Hex case is ignored.
  if (ascii_lower(p->candidate) != ascii_lower(ev.pubkey)) return err("грант подписан не тем, кто его выдал");
  return std::move(*p);
}

std::optional<GrantItem> grant_from_wrap(const UnwrappedRumor& rumor, const Event& wrap, std::string_view own) {
  auto p = payload_of_signer(rumor.kind, 30080, rumor.content, rumor.sender, grant_payload_from_json,
                             &GrantPayload::candidate);
  // Unlike grant_from_rumor, a mismatch gives no reason, just an empty result.
  if (!p || ascii_lower(p->employer) != ascii_lower(own)) return std::nullopt;
  return GrantItem{std::move(*p), wrap};
}

RelayPollOutcome<GrantItem> fetch_grants_from_relay(const std::vector<PollStage>& stages, const PollContext& ctx,
                                                    const std::string& url, const ItemSink<GrantItem>& sink) {
  PollRoads<GrantItem> roads;
  roads.plain_kind = 30080;
  roads.open_label = "открытые гранты";
  roads.from_wrap = [&](const UnwrappedRumor& r, const Event& wrap) {
    return receipt_checked(grant_from_wrap(r, wrap, ctx.own), ctx, "грант", r.sender, check_grant_ids);
  };
  // The error text of grant_from_rumor is dropped here, so an unfit event counts as no item. The
  // event itself is kept in the item, where the other road keeps the outer wrap.
  roads.from_plain = [&](const Event& ev) -> std::optional<GrantItem> {
    auto p = grant_from_rumor(ev, ctx.own);
    if (!p) return std::nullopt;
    return receipt_checked(std::optional<GrantItem>(GrantItem{std::move(*p), ev}), ctx, "грант", ev.pubkey,
                           check_grant_ids);
  };
  return poll_relay_staged(stages, ctx, url, roads, sink);
}

Result<JournalFetchReport> fetch_grants(Db& db, const std::filesystem::path& data_dir,
                                        std::optional<std::string_view> password) {
  DirectDb direct(db);
  return fetch_grants(direct, data_dir, password);
}

Result<JournalFetchReport> fetch_grants(DbAccess& dba, const std::filesystem::path& data_dir,
                                        std::optional<std::string_view> password) {
  return fetch_into_journal<GrantItem>(dba, data_dir, password, "гранты", "grants", fetch_grants_from_relay,
                                       [](Db& db, const GrantItem& item) {
                                         const int64_t now = unix_now();
                                         // An expiry equal to the clock is still active: with
                                         // expiresAt 1000, now 1000 gives "active" and now 1001
                                         // gives "expired". The clock is read per item, so a long
                                         // poll judges each grant when it is stored.
                                         const char* state =
                                             item.payload.expiresAt > 0 && item.payload.expiresAt < now ? "expired"
                                                                                                       : "active";
                                         return upsert_grant(db, item.payload, "received", state);
                                       });
}

// list_grants also calls this with an empty id to get the bare prefix, but its LIKE pattern spells
// the prefix out again, so the two must change together.
std::string grant_request_key(std::string_view grant_id) { return fmt::format("grant_request:{}", grant_id); }

Result<std::vector<GrantView>> list_grants(Db& db, const std::filesystem::path& data_dir) {
  const bool withdrawing = pack_withdrawal_pending(db, data_dir);
  std::map<std::string, std::string> answered;  // grant id -> request id
  {
    // In LIKE a bare underscore matches any character; the escape makes it literal, so only keys
    // with this exact prefix are read.
    TW_TRY(Stmt st, db.prepare("SELECT key, value FROM meta WHERE key LIKE 'grant\\_request:%' ESCAPE '\\'"));
    const std::size_t prefix = grant_request_key("").size();
    for (;;) {
      TW_TRY(bool row, st.step());
      if (!row) break;
      if (st.is_null(0) || st.is_null(1)) continue;
      // The prefix is 14 bytes, so "grant_request:ab" is stored under "ab".
      answered[st.text(0).substr(prefix)] = st.text(1);
    }
  }
  TW_TRY(Stmt st, db.prepare("SELECT id, role, peer_pubkey, scope, state, expires_at, created_at, payload "
                             "FROM grants WHERE demo = 0 ORDER BY created_at DESC LIMIT 200"));
  return collect_rows<GrantView>(st, [&answered, withdrawing](const Stmt& row) -> Result<GrantView> {
    GrantView v;
    TW_TRY(v.id, column_text(row, 0));
    TW_TRY(v.role, column_text(row, 1));
    TW_TRY(v.peer, column_text(row, 2));
    v.peerNpub = npub_or_empty(v.peer);
    TW_TRY(v.scope, stored_list_column(row, 3));
    TW_TRY(v.state, column_text(row, 4));
    // Only the view changes; the row itself stays "active", and received grants are not touched.
    if (withdrawing && v.role == "issued" && v.state == "active") v.state = kGrantRevokingState;
    TW_TRY(v.expiresAt, column_text(row, 5));
    TW_TRY(v.createdAt, column_text(row, 6));
    TW_TRY(std::string payload, column_text(row, 7));
    if (v.role == "issued")
      if (auto it = answered.find(v.id); it != answered.end()) v.requestId = it->second;
    std::optional<GrantPayload> p;
    // The column may hold the bare payload, as upsert_grant writes it, or a whole event with the
    // payload as its content. Only the second form supplies an event id, so the field stays empty
    // for the first.
    if (auto direct = grant_payload_from_json(payload)) {
      p = std::move(*direct);
    } else if (auto ev = event_from_json(payload)) {
      if (auto inner = grant_payload_from_json(ev->content)) {
        p = std::move(*inner);
        v.eventId = ev->id;
      }
    }
    // A payload that parses in neither form does not fail the listing: the row is shown from its
    // columns, with pack id, files and ranges empty.
    if (p) {
      v.packId = p->packId;
      if (p->files) {
        v.files = p->files->ids;
        v.ranges = p->files->ranges;
      }
    }
    return v;
  });
}

}  // namespace tw
