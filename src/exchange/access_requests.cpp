/*
 * Carries access requests from employer to candidate and journals both directions in one table.
 * Sending publishes the payload in a gift wrap and then stores it as "sent"; fetching turns a wrap
 * or a plain event into the same item and stores it as "pending". Both ways end in
 * upsert_access_request, which decides whether a known row may be refreshed. The list of outgoing
 * requests does not show the stored state: it works it out from the expiry time and the received
 * grants.
 */
#include "exchange/access_requests.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "db/meta.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "exchange/journal_fetch.hpp"
#include "keystore/keystore.hpp"
#include "pack/inbox.hpp"
#include "peer/peer.hpp"
#include "records/convert.hpp"
#include "util/encoding.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw {

// These names must stay the ones request_payload_from_json reads: it requires all seven, so a
// member renamed or dropped here makes the receiver refuse the request.
std::string serialize_request_payload(const RequestPayload& p) {
  OJson o = OJson::object();
  o["v"] = p.v;
  o["id"] = p.id;
  o["employer"] = p.employer;
  o["scope"] = p.scope;
  o["purpose"] = p.purpose;
  o["createdAt"] = p.createdAt;
  o["expiresAt"] = p.expiresAt;
  return dump_compact(o);
}

Result<RequestPayload> request_payload_from_json(std::string_view text) {
  auto fill = [](const Fields& f, RequestPayload& p) -> Status {
    TW_TRY(p.v, f.str("v"));
    TW_TRY(p.id, f.str("id"));
    TW_TRY(p.employer, f.str("employer"));
    TW_TRY(p.scope, f.str_list("scope"));
    TW_TRY(p.purpose, f.str("purpose"));
    TW_TRY(p.createdAt, f.i64("createdAt"));
    TW_TRY(p.expiresAt, f.i64("expiresAt"));
    return {};
  };
  return read_json_record<RequestPayload>(text, "struct RequestPayload", fill);
}

Status check_request_ids(const RequestPayload& p) { return check_short_id("заявки", p.id); }

std::vector<std::string> split_stored_list(std::string_view text) { return split_list(text, ','); }

// split_stored_list undoes this only for pieces without commas or outer blanks: {"a", "b"} is
// stored as "a,b" and comes back whole, while {"a,b"} would come back as two pieces.
std::string join_stored_list(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out;
}

Result<std::vector<std::string>> stored_list_column(const Stmt& st, int col) {
  TW_TRY(std::string text, column_text(st, col));
  return split_stored_list(text);
}

OJson to_json(const AccessRequestView& v) {
  OJson o = OJson::object();
  o["id"] = v.id;
  o["fromPubkey"] = v.fromPubkey;
  o["npub"] = v.npub;
  o["scope"] = v.scope;
  o["purpose"] = v.purpose;
  o["state"] = v.state;
  o["createdAt"] = v.createdAt;
  o["expiresAt"] = v.expiresAt;
  o["eventId"] = v.eventId;
  return o;
}

Json to_value(const AccessRequestView& v) { return to_generic(to_json(v)); }

OJson to_json(const OutgoingRequestView& v) {
  OJson o = OJson::object();
  o["id"] = v.id;
  o["candidate"] = v.candidate;
  o["candidateNpub"] = v.candidateNpub;
  o["scope"] = v.scope;
  o["purpose"] = v.purpose;
  o["state"] = v.state;
  o["createdAt"] = v.createdAt;
  o["expiresAt"] = v.expiresAt;
  // Written as null when there is no grant, so the member is present in every state.
  o["grantId"] = v.grantId ? OJson(*v.grantId) : OJson(nullptr);
  return o;
}

Json to_value(const OutgoingRequestView& v) { return to_generic(to_json(v)); }

namespace {

// Each byte gives two hex digits, and the first `keep` of them stay: 32 bytes make 64 digits, cut
// to 16, which leaves 64 random bits in a request id.
std::string random_hex_id(std::size_t bytes, std::size_t keep) {
  Bytes b(bytes);
  random_bytes(b.data(), b.size());
  return hex_encode(b).substr(0, keep);
}

constexpr std::size_t kPreviewPurposeChars = 180;

// Text for the inbox row: the scope summary, then the shortened purpose. A purpose of blanks alone
// adds no separator.
std::string request_preview(const RequestPayload& p) {
  std::string text = scope_summary(p.scope, "доступ к пакету");
  const std::string purpose(trim_ws(p.purpose));
  if (!purpose.empty()) text += " · " + utf8_prefix(purpose, kPreviewPurposeChars);
  return text;
}

// The key is compared exactly, letter case included. One matching p tag at any position is enough,
// and a p tag without a value is passed over.
bool has_p_tag(const Event& ev, std::string_view own) {
  for (const auto& t : ev.tags)
    if (t.size() >= 2 && t[0] == "p" && t[1] == own) return true;
  return false;
}

}  // namespace

Result<RequestSendOutcome> send_access_request(DbAccess& dba, const std::filesystem::path& data_dir,
                                               std::string_view password, std::string_view candidate,
                                               const std::vector<std::string>& scope, std::string_view purpose,
                                               int64_t ttl_seconds) {
  TW_TRY(std::string peer, parse_peer_pubkey(candidate));
  TW_TRY(KeyPair keys, keystore_open(data_dir, password));
  RequestPayload p;
  p.id = random_hex_id(32, 16);
  p.employer = pubkey_hex(keys);
  p.scope = scope;
  p.purpose = std::string(purpose);
  p.createdAt = unix_now();
  // An absolute Unix time, not a duration: at 1000000 with a ttl of 1209600 it becomes 2209600.
  // list_outgoing_requests treats 0 or less as no expiry.
  p.expiresAt = sat_add(unix_now(), ttl_seconds);
  // Set when at least one private relay is selected for writing, and passed on as sender_tag. It
  // is read in a short hold of its own, so the database is free again before publishing starts.
  bool private_lane = false;
  TW_CHECK(dba.with([&](Db& db) -> Status {
    TW_TRY(auto private_relays, select_relays(db, "write", std::string_view("private")));
    private_lane = !private_relays.empty();
    return {};
  }));
  PrivateWrapRequest req;
  req.sender = &keys;
  req.recipient = peer;
  req.content = serialize_request_payload(p);
  req.sender_tag = private_lane;
  // Must stay equal to the kind request_from_wrap expects, or the candidate's side drops the
  // request.
  req.kind = 30079;
  TW_TRY(PrivateWrapPublish sent, publish_private_wrap(dba, keys, req));
  // Journalled only after publishing, because the row stores the wrap itself: its id goes into
  // event_id and its JSON into payload, where list_outgoing_requests later finds the candidate. A
  // failed publish returns earlier and leaves no row.
  TW_CHECK(dba.with([&](Db& db) -> Status {
    TW_CHECK(upsert_access_request(db, sent.wrap, p, "sent"));
    return {};
  }));
  return RequestSendOutcome{std::move(p), std::move(sent.wrap), std::move(sent.relays)};
}

Result<RequestSendOutcome> send_access_request(Db& db, const std::filesystem::path& data_dir,
                                               std::string_view password, std::string_view candidate,
                                               const std::vector<std::string>& scope, std::string_view purpose,
                                               int64_t ttl_seconds) {
  DirectDb direct(db);
  return send_access_request(direct, data_dir, password, candidate, scope, purpose, ttl_seconds);
}

// The member pointer names the field that must match the rumor's sender, so a request made in
// another employer's name is dropped. Whatever does not fit gives no item rather than an error.
std::optional<RequestItem> request_from_wrap(const UnwrappedRumor& rumor, const Event& wrap) {
  auto p = payload_of_signer(rumor.kind, 30079, rumor.content, rumor.sender, request_payload_from_json,
                             &RequestPayload::employer);
  if (!p) return std::nullopt;
  return RequestItem{std::move(*p), wrap};
}

std::optional<RequestItem> request_from_plain(const Event& ev, std::string_view own) {
  // The p tag ties a plain event to this key, since nothing in it is encrypted to a recipient.
  // Kind and tag are compared first, so the signature is checked only for events that could be
  // kept.
  if (ev.kind != 30079 || !has_p_tag(ev, own) || !verify_event(ev)) return std::nullopt;
  // The signer must be the employer the request names, on this road too.
  auto p = payload_of_signer(ev.kind, 30079, ev.content, ev.pubkey, request_payload_from_json,
                             &RequestPayload::employer);
  if (!p) return std::nullopt;
  return RequestItem{std::move(*p), ev};
}

RelayPollOutcome<RequestItem> fetch_requests_from_relay(const std::vector<PollStage>& stages, const PollContext& ctx,
                                                        const std::string& url, const ItemSink<RequestItem>& sink) {
  // The lambdas below hold ctx by reference, so roads must not outlive this call.
  PollRoads<RequestItem> roads;
  roads.plain_kind = 30079;
  roads.open_label = "открытые заявки";
  roads.from_wrap = [&](const UnwrappedRumor& r, const Event& wrap) {
    // The sender comes from the rumor, not from the wrap: a gift wrap is signed with a one-time
    // key that says nothing about the employer.
    return receipt_checked(request_from_wrap(r, wrap), ctx, "заявка на доступ", r.sender, check_request_ids);
  };
  roads.from_plain = [&](const Event& ev) {
    return receipt_checked(request_from_plain(ev, ctx.own), ctx, "заявка на доступ", ev.pubkey, check_request_ids);
  };
  return poll_relay_staged(stages, ctx, url, roads, sink);
}

Result<JournalFetchReport> fetch_access_requests(DbAccess& db, const std::filesystem::path& data_dir,
                                                 std::optional<std::string_view> password) {
  // "pending" takes effect only for a new id. Fetching an already answered request again goes
  // through the update branch, which leaves the state alone, so polling the same events repeatedly
  // does not reopen it.
  return fetch_into_journal<RequestItem>(db, data_dir, password, "заявки", "requests", fetch_requests_from_relay,
                                         [](Db& d, const RequestItem& item) {
                                           return upsert_access_request(d, item.event, item.payload, "pending");
                                         });
}

Result<JournalFetchReport> fetch_access_requests(Db& db, const std::filesystem::path& data_dir,
                                                 std::optional<std::string_view> password) {
  DirectDb direct(db);
  return fetch_access_requests(direct, data_dir, password);
}

Result<bool> upsert_access_request(Db& db, const Event& event, const RequestPayload& payload,
                                   std::string_view state) {
  // The lookup and the write share one write lock, so two programs storing the same request cannot
  // both find the id new. If the inbox row fails, the insert is rolled back with it and a later
  // fetch meets the id as new again; inside an outer transaction that rollback is left to the
  // outer one.
  return immediate_transaction(db, [&]() -> Result<bool> {
    TW_TRY(Stmt sel, db.prepare("SELECT from_pubkey, state FROM requests WHERE id = ?1"));
    sel.bind(1, payload.id);
    TW_TRY(bool known, sel.step());
    const std::string scope = join_stored_list(payload.scope);
    const std::string event_json = event_to_json(event);
    if (!known) {
      // from_pubkey holds the employer on both sides, so in a "sent" row it is this node's own
      // key. The payload column takes the whole event's JSON, not the request payload. created_at
      // is stored as RFC 3339 text, expires_at as Unix seconds.
      TW_CHECK(db_exec(db,
                       "INSERT INTO requests(id, from_pubkey, scope, purpose, state, event_id, created_at, "
                       "expires_at, payload) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                       payload.id, payload.employer, scope, payload.purpose, state, event.id,
                       rfc3339_or_now(payload.createdAt), payload.expiresAt, event_json));
      if (state != "sent") TW_CHECK(add_inbox_row(db, inbox_request_id(payload.id), payload.employer,
                                                  kInboxKindRequest, request_preview(payload)));
      return true;
    }
    const std::string stored_from = sel.text(0);
    // Sides are compared, not states: a stored "approved" and an incoming "pending" both count as
    // received and the row is refreshed, while a stored "sent" against "pending" leaves it as it
    // is.
    const bool stored_sent = sel.text(1) == "sent";
    // Another sender's row, or one of the other side, is never touched.
    if (ascii_lower(stored_from) != ascii_lower(payload.employer) || stored_sent != (state == "sent")) return false;
    TW_CHECK(db_exec(db, "UPDATE requests SET scope = ?2, purpose = ?3, payload = ?4 WHERE id = ?1", payload.id,
                     scope, payload.purpose, event_json));
    return false;
  });
}

// Neither the state text nor the step from the old state is checked, and an id without a row
// changes nothing and is no error. Callers that change other rows along with it put both into one
// immediate_transaction, as approve_access_request does.
Status set_request_state(Db& db, std::string_view id, std::string_view state) {
  return db_exec(db, "UPDATE requests SET state = ?2 WHERE id = ?1", id, state);
}

Result<std::vector<AccessRequestView>> list_access_requests(Db& db) {
  TW_TRY(Stmt st, db.prepare("SELECT id, from_pubkey, scope, purpose, state, created_at, expires_at, event_id "
                             "FROM requests WHERE demo = 0 ORDER BY created_at DESC LIMIT 200"));
  // A column that fails to read fails the whole list instead of dropping its row.
  return collect_rows<AccessRequestView>(st, [](const Stmt& row) -> Result<AccessRequestView> {
    AccessRequestView v;
    TW_TRY(v.id, column_text(row, 0));
    TW_TRY(v.fromPubkey, column_text(row, 1));
    v.npub = npub_or_empty(v.fromPubkey);
    TW_TRY(v.scope, stored_list_column(row, 2));
    TW_TRY(v.purpose, column_text(row, 3));
    TW_TRY(v.state, column_text(row, 4));
    TW_TRY(v.createdAt, column_text(row, 5));
    TW_TRY(v.expiresAt, column_int(row, 6));
    TW_TRY(v.eventId, column_text(row, 7));
    return v;
  });
}

Result<std::vector<OutgoingRequestView>> list_outgoing_requests(Db& db) {
  std::string own;
  {
    TW_TRY(Stmt st, db.prepare("SELECT value FROM meta WHERE key = 'nostr_pubkey'"));
    TW_TRY(bool row, st.step());
    // Without a stored public key no row can be matched as the node's own, so the answer is an
    // empty list, not an error.
    if (!row || st.is_null(0)) return std::vector<OutgoingRequestView>{};
    own = st.text(0);
    if (trim_ws(own).empty()) return std::vector<OutgoingRequestView>{};
  }
  // A request's state comes from the candidate's received grants issued since it was sent: the
  // newest of them decides (active opens the access, revoked, found so by grant_open, has closed
  // it). Grants of earlier requests say nothing about a later one.
  struct Received { std::string peer, id, created; bool revoked; };
  std::vector<Received> grants;
  {
    // Newest first is needed: the matching loop below stops at the first grant that fits. The rows
    // are read into memory once, so the grants are not queried again for each request.
    TW_TRY(Stmt st, db.prepare("SELECT peer_did, id, state, created_at FROM grants WHERE role = 'received' "
                               "AND state IN ('active', 'revoked') ORDER BY created_at DESC LIMIT 200"));
    for (;;) {
      TW_TRY(bool row, st.step());
      if (!row) break;
      TW_TRY(std::string peer, column_text(st, 0));
      TW_TRY(std::string id, column_text(st, 1));
      TW_TRY(std::string state, column_text(st, 2));
      TW_TRY(std::string created, column_text(st, 3));
      grants.push_back({std::move(peer), std::move(id), std::move(created), state == "revoked"});
    }
  }
  TW_TRY(Stmt st, db.prepare("SELECT id, scope, purpose, state, created_at, expires_at, payload FROM requests "
                             "WHERE state = 'sent' AND from_pubkey = ?1 ORDER BY created_at DESC LIMIT 200"));
  st.bind(1, own);
  // Taken once, so that all rows are judged against the same moment.
  const int64_t now = unix_now();
  std::vector<OutgoingRequestView> out;
  for (;;) {
    TW_TRY(bool row, st.step());
    if (!row) break;
    OutgoingRequestView v;
    TW_TRY(v.id, column_text(st, 0));
    TW_TRY(v.scope, stored_list_column(st, 1));
    TW_TRY(v.purpose, column_text(st, 2));
    TW_TRY(std::string stored_state, column_text(st, 3));
    TW_TRY(v.createdAt, column_text(st, 4));
    TW_TRY(v.expiresAt, column_int(st, 5));
    TW_TRY(std::string payload, column_text(st, 6));
    // The candidate has no column of its own and is recovered from the first p tag of the stored
    // event. If the JSON does not parse or that tag has no value, the candidate stays empty, no
    // grant is looked up and the state can only be "sent" or "expired".
    if (auto ev = event_from_json(payload)) {
      for (const auto& t : ev->tags) {
        if (!t.empty() && t[0] == "p") {
          if (t.size() >= 2) v.candidate = t[1];
          break;
        }
      }
    }
    v.candidateNpub = npub_or_empty(v.candidate);
    bool revoked = false;
    if (!v.candidate.empty()) {
      const std::string want = ascii_lower(v.candidate);
      // As instants, to the last fraction digit either carries; unreadable times do not part them.
      for (const auto& g : grants) {
        // For a request made at 12:00, a grant revoked at 12:05 is met before an active one from
        // 12:02 and decides "revoked". One from 11:59 is skipped, and one made at exactly 12:00
        // counts.
        if (compare_rfc3339(g.created, v.createdAt) == std::strong_ordering::less) continue;
        if (g.peer.size() == v.candidate.size() && ascii_lower(g.peer) == want) {
          v.grantId = g.id;
          revoked = g.revoked;
          break;
        }
      }
    }
    // Expiry outranks the grant, though grantId stays filled in. The limit itself is still valid:
    // with expiresAt 500 the request is open at 500 and expired at 501.
    if (v.expiresAt > 0 && now > v.expiresAt) v.state = "expired";
    else if (revoked) v.state = "revoked";
    else v.state = v.grantId ? "granted" : "sent";
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace tw
