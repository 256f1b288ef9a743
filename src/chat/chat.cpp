/*
 * Sends, fetches and keeps private chat messages, with gift wraps on the relays and the messages
 * table as the local journal. Sending opens the keystore, publishes a wrap to the peer, records
 * the row and then publishes a second wrap to the own key. Fetching polls the relays, unwraps what
 * they return, keeps messages that concern the own key and inserts those not yet stored. The relay
 * marks are saved last, after the messages. The listing functions purge expired rows before they
 * read.
 */
#include "chat/chat.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unordered_set>

#include "db/meta.hpp"
#include "db/rows.hpp"
#include "keystore/keystore.hpp"
#include "peer/ids.hpp"
#include "peer/peer.hpp"
#include "records/convert.hpp"
#include "relay/fetch.hpp"
#include "relay/poll_fanout.hpp"
#include "relay/read_session.hpp"
#include "relay/relays.hpp"
#include "relay/wrap_pages.hpp"
#include "util/encoding.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw {

// The member names must stay the same as those message_payload_from_json reads, since this text is
// the content inside the wrap.
std::string serialize_message_payload(const MessagePayload& p) {
  OJson o = OJson::object();
  o["v"] = p.v;
  o["id"] = p.id;
  o["sender"] = p.sender;
  o["recipient"] = p.recipient;
  o["text"] = p.text;
  o["createdAt"] = p.createdAt;
  return dump_compact(o);
}

Result<MessagePayload> message_payload_from_json(std::string_view text) {
  // Each field is required: the first one that cannot be read ends the fill with its error.
  // createdAt is a number here, while the database row and ChatMessageView hold it as text.
  auto fill = [](const Fields& f, MessagePayload& p) -> Status {
    TW_TRY(p.v, f.str("v"));
    TW_TRY(p.id, f.str("id"));
    TW_TRY(p.sender, f.str("sender"));
    TW_TRY(p.recipient, f.str("recipient"));
    TW_TRY(p.text, f.str("text"));
    TW_TRY(p.createdAt, f.i64("createdAt"));
    return {};
  };
  return read_json_record<MessagePayload>(text, "struct MessagePayload", fill);
}

OJson to_json(const ChatMessageView& v) {
  OJson o = OJson::object();
  o["id"] = v.id;
  o["peer"] = v.peer;
  o["peerNpub"] = v.peerNpub;
  o["direction"] = v.direction;
  o["text"] = v.text;
  o["createdAt"] = v.createdAt;
  o["eventId"] = v.eventId;
  o["read"] = v.read;
  o["expiresAt"] = v.expiresAt;
  return o;
}

Json to_value(const ChatMessageView& v) { return to_generic(to_json(v)); }

OJson to_json(const ConversationSummary& c) {
  OJson o = OJson::object();
  o["peer"] = c.peer;
  o["npub"] = c.npub;
  o["lastText"] = c.lastText;
  o["lastAt"] = c.lastAt;
  o["lastDirection"] = c.lastDirection;
  o["unread"] = c.unread;
  return o;
}

Json to_value(const ConversationSummary& c) { return to_generic(to_json(c)); }

int64_t clamp_chat_ttl(int64_t days) { return std::clamp(days, kChatTtlMin, kChatTtlMax); }

// Gives a usable number of days in every case: a failed query, a missing row or a NULL yields the
// default, and a stored value outside the range is clamped on reading. Text that is not a number
// casts to 0 in SQLite and is then clamped too.
int64_t read_chat_ttl_days(Db& db) {
  auto st = db.prepare("SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'chat_ttl_days'");
  if (!st) return kChatTtlDefault;
  auto row = st->step();
  if (!row || !*row || st->is_null(0)) return kChatTtlDefault;
  return clamp_chat_ttl(st->i64(0));
}

// Returns the value actually stored, which differs from the argument when that was out of range.
Result<int64_t> set_chat_ttl_days(Db& db, int64_t days) {
  const int64_t d = clamp_chat_ttl(days);
  TW_CHECK(db_exec(db,
                   "INSERT INTO meta(key, value) VALUES ('chat_ttl_days', ?1) "
                   "ON CONFLICT(key) DO UPDATE SET value = ?1",
                   std::to_string(d)));
  return d;
}

namespace {

// A row of "SELECT id, peer, direction, body, created_at, event_id, read, expires_at".
Result<ChatMessageView> chat_message_row(const Stmt& row) {
  ChatMessageView v;
  TW_TRY(v.id, column_text(row, 0));
  TW_TRY(v.peer, column_text(row, 1));
  v.peerNpub = npub_or_empty(v.peer);
  TW_TRY(v.direction, column_text(row, 2));
  TW_TRY(v.text, column_text(row, 3));
  TW_TRY(v.createdAt, column_text(row, 4));
  TW_TRY(v.eventId, column_text(row, 5));
  TW_TRY(int64_t read, column_int(row, 6));
  v.read = read != 0;
  // An expiry that cannot be read becomes 0, the value purge_expired_messages leaves alone, so the
  // row is still listed.
  v.expiresAt = column_int(row, 7).value_or(0);
  return v;
}

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so the limit is in
  // characters, not bytes. "Ёж" is D0 81 D0 B6: four bytes, count 2.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

Result<ChatSendOutcome> send_chat_message(DbAccess& dba, const std::filesystem::path& data_dir,
                                          std::string_view password, std::string_view peer_text,
                                          std::string_view text, std::optional<int64_t> ttl_days,
                                          std::optional<std::string_view> retry_of) {
  // The identity first: a wrong password is reported before the text or the peer.
  TW_TRY(KeyPair keys, keystore_open(data_dir, password));
  std::string_view body = trim_ws(text);
  if (body.empty()) return err("сообщение пустое");
  if (scalar_count(body) > kChatTextMax) return errf("сообщение длиннее {} символов", kChatTextMax);
  const std::string own = pubkey_hex(keys);
  TW_TRY(std::string peer, parse_peer_pubkey(peer_text));
  if (peer == own) return err("нельзя писать самому себе");

  MessagePayload p;
  int64_t days = 0;
  bool private_lane = false;
  // Everything needed from the database is read in this one step, so that it is not held during
  // the publishing below.
  TW_CHECK(dba.with([&](Db& db) -> Status {
    if (retry_of) {
      TW_TRY(auto stored, read_chat_message(db, *retry_of));
      // A retry must name an outgoing message to the same peer with the same text. The text
      // compared is the trimmed one, which is also what the first send stored, so extra white
      // space around it does not matter.
      if (!stored || stored->direction != "out" || stored->peer != peer || stored->text != body)
        return errf("сообщение для повтора не найдено в журнале: {}", terminal_text(*retry_of));
      p.id = stored->id;
    }
    // A lifetime given by the caller wins over the stored setting but is held to the same range.
    days = clamp_chat_ttl(ttl_days ? *ttl_days : read_chat_ttl_days(db));
    TW_TRY(auto private_relays, select_relays(db, "write", std::string_view("private")));
    private_lane = !private_relays.empty();
    return {};
  }));
  if (!retry_of) {
    // 16 random bytes make an id of 32 hex digits. A retry skips this and keeps the stored id, by
    // which the update below finds its row.
    Bytes id(16);
    random_bytes(id.data(), id.size());
    p.id = hex_encode(id);
  }
  p.sender = own;
  p.recipient = peer;
  p.text = std::string(body);
  p.createdAt = unix_now();
  // Days become seconds: 7 days add 604800 to the current time. The same expiry goes into the wrap
  // request and into the row.
  const int64_t expiry = sat_add(unix_now(), sat_mul(days, 86400));

  PrivateWrapRequest req;
  req.sender = &keys;
  req.recipient = peer;
  req.content = serialize_message_payload(p);
  req.sender_tag = private_lane;
  req.kind = 14;
  req.expiry = static_cast<uint64_t>(expiry);
  // The relays are waited for without the database.
  TW_TRY(PrivateWrapPublish sent, publish_private_wrap(dba, keys, req));
  // Reached only when publishing to the peer returned a result; on an error no new row is written.
  // A retry changes just the wrap id and the expiry, so the row keeps its original time and place
  // in the conversation.
  TW_CHECK(dba.with([&](Db& db) -> Status {
    if (retry_of)
      return db_exec(db, "UPDATE messages SET event_id = ?2, expires_at = ?3 WHERE id = ?1", p.id, sent.wrap.id,
                     expiry);
    TW_CHECK(insert_chat_message(db, p, "out", sent.wrap.id, true, expiry));
    return {};
  }));

  // Only the address of the wrap changes: the content still names the peer as recipient, which
  // lets a later fetch recognise the copy as outgoing. The message is already sent and stored by
  // now, so a failed copy is logged and the call still succeeds.
  req.recipient = own;
  auto copy = publish_private_wrap(dba, keys, req);
  if (!copy) std::fprintf(stderr, "self-copy не отправлена: %s\n", terminal_text(copy.error()).c_str());
  return ChatSendOutcome{std::move(p), std::move(sent.wrap), std::move(sent.relays)};
}

Result<ChatSendOutcome> send_chat_message(Db& db, const std::filesystem::path& data_dir, std::string_view password,
                                          std::string_view peer_text, std::string_view text,
                                          std::optional<int64_t> ttl_days, std::optional<std::string_view> retry_of) {
  DirectDb direct(db);
  return send_chat_message(direct, data_dir, password, peer_text, text, ttl_days, retry_of);
}

std::optional<MessagePayload> message_from_rumor(const UnwrappedRumor& rumor, std::string_view own) {
  auto p = payload_of_signer(rumor.kind, 14, rumor.content, rumor.sender, message_payload_from_json,
                             &MessagePayload::sender);
  if (!p) return std::nullopt;
  const std::string me = ascii_lower(own);
  // A message in which the own key is neither sender nor recipient is dropped.
  // open_fetched_messages relies on this when it takes whatever is not incoming to be outgoing.
  if (ascii_lower(p->recipient) != me && ascii_lower(p->sender) != me) return std::nullopt;
  return std::move(*p);
}

Result<ChatFetchOutcome> fetch_chat_messages(DbAccess& dba, const std::filesystem::path& data_dir,
                                             std::string_view password) {
  std::string own;
  TW_CHECK(dba.with([&](Db& db) -> Status {
    TW_TRY(own, own_pubkey_hex(db));
    return {};
  }));
  TW_TRY(KeyPair keys, keystore_open(data_dir, password));
  std::vector<std::string> urls;
  WrapMarks marks;
  std::vector<PollStage> stages;
  TW_CHECK(dba.with([&](Db& db) -> Status {
    TW_TRY(urls, readable_relays(db));
    marks = wrap_marks_load(db, "chat");
    stages = relay_poll_stages(db);
    return {};
  }));
  constexpr uint32_t kPage = 200;
  // Kind 1059 is the NIP-59 gift wrap, and "#p" selects those addressed to the own key. Copies of
  // sent messages match too, since they are addressed to it as well.
  const Json filter{{"kinds", Json::array({1059})}, {"#p", Json::array({own})}, {"limit", kPage}};

  ChatFetchOutcome out;
  RefusalLog refusals;
  std::optional<std::string> store_error;
  auto outcomes = poll_relays<FetchedChatMessage>(
      urls,
      [&](const std::string& url, const ItemSink<FetchedChatMessage>& sink) {
        RelayPollOutcome<FetchedChatMessage> o;
        o.url = url;
        // Asked stage by stage until it answers, going on from what the pages before read with
        // EOSE; a wrap handed on once is not handed on again.
        std::unordered_set<std::string> seen;
        // This value moves forward from attempt to attempt, while the loaded marks are updated
        // only after polling has ended and only for relays that answered.
        WrapRelayMarks from = marks.of(url);
        auto page_sink = [&](std::vector<FetchedEvent>&& events) {
          std::erase_if(events, [&](const FetchedEvent& fe) { return !seen.insert(fe.event.id).second; });
          auto opened = open_fetched_messages(keys, own, events, &refusals);
          events.clear();
          if (!opened.empty()) sink(std::move(opened));
        };
        std::string error;
        // One connection within the stages' whole time: a page still answering when a stage's
        // time-out passes is waited on; a poll that failed is asked again while time is left.
        const StagePlan plan{stages, RelayClock::now()};
        KeySource key(&keys);
        ReadSession session(url, AuthPolicy::Private, &key);
        session.set_patience(plan.total(), plan.start + plan.cap);
        for (std::size_t k = 0; k < stages.size(); ++k) {
          // The first stage runs in any case; later ones only while some of the total time is
          // left.
          if (k > 0 && !time_left(plan.start, plan.total())) break;
          WrapPollLimits limits;
          limits.page_timeout = plan.total();
          limits.first_by = plan.end();
          WrapPaging paging;
          auto got = session_poll_wrap_pages(session, filter, from, limits, page_sink, paging);
          if (!got) {
            error = "gift wrap: " + got.error();
            continue;
          }
          // Taken before the check for a miss, so the next attempt goes on from what this one
          // completed even if a page was cut.
          from = paging.marks;
          // A page cut or failed: no answer yet, the relay's marks stay.
          if (auto miss = wrap_paging_miss(paging)) {
            error = std::move(*miss);
            continue;
          }
          // Setting paging is what marks the relay as answered. An error kept from an earlier
          // attempt is then ignored.
          o.paging = paging;
          o.wrap_limit = kPage;
          break;
        }
        if (!o.paging) o.error = error.empty() ? std::string("релей не опрошен") : error;
        return o;
      },
      [&](std::vector<FetchedChatMessage>& batch) {
        // After the first failed database step the remaining batches are dropped, as the whole
        // fetch will return that error.
        if (store_error) return;
        auto st = dba.with([&](Db& db) -> Status {
          out.fresh += store_opened_messages(db, batch);
          return {};
        });
        if (!st) store_error = st.error();
      },
      false);  // chat relays are always polled at once
  // Returning here, before the marks are noted and saved, leaves the stored marks as they were, so
  // the next fetch asks for the same wraps again instead of passing over messages that were not
  // stored.
  if (store_error) return Error{*store_error};
  out.refused = refusals.take();
  out.relays = urls.size();
  out.unanswered = relays_unanswered(outcomes);
  for (const auto& o : outcomes) {
    // A relay that gave no full answer keeps its earlier marks and is asked from there next time.
    if (!o.paging) continue;
    auto warning = note_wrap_paging(marks, o.url, *o.paging, o.wrap_limit);
    if (!warning.empty()) out.warnings.push_back(std::move(warning));
  }
  // Without it the next fetch pages to the bound again.
  (void)dba.with([&](Db& db) { return wrap_marks_save(db, "chat", marks, urls); });
  return out;
}

Result<uint64_t> fetch_chat_messages(Db& db, const std::filesystem::path& data_dir, std::string_view password) {
  DirectDb direct(db);
  TW_TRY(ChatFetchOutcome got, fetch_chat_messages(direct, data_dir, password));
  return got.fresh;
}

std::vector<FetchedChatMessage> open_fetched_messages(const KeyPair& keys, std::string_view own,
                                                      const std::vector<FetchedEvent>& events, RefusalLog* refusals) {
  const std::string me = ascii_lower(own);
  std::vector<FetchedChatMessage> out;
  for (const auto& fe : events) {
    auto rumor = gift_unwrap(keys, fe.event);
    // Wraps that cannot be opened, or that hold no chat message for the own key, are passed over
    // silently; only a message with an unacceptable id goes into the refusal log, if there is one.
    if (!rumor) continue;
    auto p = message_from_rumor(*rumor, own);
    if (!p) continue;
    if (auto ok = check_message_id(p->id); !ok) {
      if (refusals) refusals->add(refusal_text("сообщение чата", rumor->sender, fe.event.id, ok.error()));
      continue;
    }
    FetchedChatMessage m;
    // Must be worked out before the payload is moved from below. A message both from and to the
    // own key would count as incoming.
    m.incoming = ascii_lower(p->recipient) == me;
    // No expiration tag becomes 0, meaning the row never expires; a value beyond the signed range
    // is capped at INT64_MAX instead of turning negative.
    m.expiry = rumor->expiration ? static_cast<int64_t>(std::min<uint64_t>(*rumor->expiration, INT64_MAX)) : 0;
    m.payload = std::move(*p);
    m.wrap_id = fe.event.id;
    out.push_back(std::move(m));
  }
  return out;
}

uint64_t store_opened_messages(Db& db, const std::vector<FetchedChatMessage>& messages) {
  uint64_t fresh = 0;
  for (const auto& m : messages) {
    // The own messages are stored as read, so that they do not wait for mark_chat_read. Only rows
    // really inserted are counted, so a message that was already stored does not count as fresh.
    auto inserted = insert_chat_message(db, m.payload, m.incoming ? "in" : "out", m.wrap_id, !m.incoming, m.expiry);
    if (inserted && *inserted) ++fresh;
  }
  return fresh;
}

uint64_t store_fetched_messages(Db& db, const KeyPair& keys, std::string_view own,
                                const std::vector<FetchedEvent>& events) {
  return store_opened_messages(db, open_fetched_messages(keys, own, events));
}

Result<bool> insert_chat_message(Db& db, const MessagePayload& p, std::string_view direction,
                                 std::string_view event_id, bool read, int64_t expires_at) {
  // A conversation is keyed by the other side, so both directions of it share one peer value.
  const std::string& peer = direction == "out" ? p.recipient : p.sender;
  // OR IGNORE skips a row that conflicts with a stored one without an error. changes() is then 0
  // and the result false, which tells callers the message is not new.
  TW_CHECK(db_exec(db,
                   "INSERT OR IGNORE INTO messages(id, peer, direction, body, event_id, created_at, read, demo, "
                   "expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8)",
                   p.id, peer, direction, p.text, event_id, rfc3339_or_now(p.createdAt), int64_t{read ? 1 : 0},
                   expires_at));
  return db.changes() > 0;
}

Result<uint64_t> purge_expired_messages(Db& db) {
  // Rows with expires_at 0 are kept for good. The bound is inclusive: a row with expires_at 1000
  // goes once the clock reads 1000.
  TW_CHECK(db_exec(db, "DELETE FROM messages WHERE expires_at > 0 AND expires_at <= ?1", unix_now()));
  return static_cast<uint64_t>(db.changes());
}

Result<std::vector<ChatMessageView>> list_chat_messages(Db& db, std::optional<std::string_view> peer_text) {
  (void)purge_expired_messages(db);
  std::optional<std::string> peer;
  // A blank peer text is treated like none and lists all conversations together; other text must
  // parse as a key or the call fails.
  if (peer_text && !trim_ws(*peer_text).empty()) {
    TW_TRY(std::string p, parse_peer_pubkey(*peer_text));
    peer = std::move(p);
  }
  // The inner query takes the newest rows and the outer one puts them back in ascending order:
  // with a limit of 3 and messages 1 to 5, the result is 3, 4, 5. rowid settles the order of
  // messages with equal times.
  TW_TRY(Stmt st, db.prepare("SELECT id, peer, direction, body, created_at, event_id, read, expires_at FROM ("
                             "SELECT id, peer, direction, body, created_at, event_id, read, expires_at, rowid AS r "
                             "FROM messages WHERE demo = 0 AND (?1 IS NULL OR peer = ?1) "
                             "ORDER BY created_at DESC, rowid DESC LIMIT ?2) ORDER BY created_at ASC, r ASC"));
  st.bind(1, peer);
  st.bind(2, static_cast<int64_t>(kChatListMax));
  return collect_rows<ChatMessageView>(st, chat_message_row);
}

Result<std::optional<ChatMessageView>> read_chat_message(Db& db, std::string_view id) {
  TW_TRY(Stmt st, db.prepare("SELECT id, peer, direction, body, created_at, event_id, read, expires_at\n"
                             "FROM messages WHERE id = ?1"));
  st.bind(1, id);
  TW_TRY(bool row, st.step());
  // An unknown id is a success with an empty optional, so callers can tell it from a database
  // error. Nothing is purged here, so an expired row can still be found.
  if (!row) return std::optional<ChatMessageView>{};
  TW_TRY(ChatMessageView v, chat_message_row(st));
  return std::optional<ChatMessageView>{std::move(v)};
}

Result<std::vector<ConversationSummary>> list_conversations(Db& db) {
  (void)purge_expired_messages(db);
  // Both subqueries use the same order, time and then rowid, so the last text and the last
  // direction come from the same message. Unread counts incoming rows only, and at most the 200
  // most recently active conversations are returned.
  TW_TRY(Stmt st, db.prepare(
                      "SELECT m.peer, MAX(m.created_at) AS last_at, "
                      "(SELECT x.body FROM messages x WHERE x.peer = m.peer AND x.demo = 0 "
                      " ORDER BY x.created_at DESC, x.rowid DESC LIMIT 1), "
                      "(SELECT x.direction FROM messages x WHERE x.peer = m.peer AND x.demo = 0 "
                      " ORDER BY x.created_at DESC, x.rowid DESC LIMIT 1), "
                      "SUM(CASE WHEN m.direction = 'in' AND m.read = 0 THEN 1 ELSE 0 END) "
                      "FROM messages m WHERE m.demo = 0 GROUP BY m.peer ORDER BY last_at DESC LIMIT 200"));
  return collect_rows<ConversationSummary>(st, [](const Stmt& row) -> Result<ConversationSummary> {
    ConversationSummary c;
    TW_TRY(c.peer, column_text(row, 0));
    c.npub = npub_or_empty(c.peer);
    TW_TRY(c.lastAt, column_text(row, 1));
    TW_TRY(c.lastText, column_text(row, 2));
    TW_TRY(c.lastDirection, column_text(row, 3));
    TW_TRY(int64_t unread, column_int(row, 4));
    c.unread = static_cast<uint64_t>(std::max<int64_t>(unread, 0));
    return c;
  });
}

Status mark_chat_read(Db& db, std::string_view peer_text) {
  TW_TRY(std::string peer, parse_peer_pubkey(peer_text));
  // Restricted to incoming rows, the only ones list_conversations counts as unread.
  return db_exec(db, "UPDATE messages SET read = 1 WHERE peer = ?1 AND direction = 'in'", peer);
}

}  // namespace tw
