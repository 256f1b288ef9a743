/*
 * Tests chat from the payload up to sending: reading the JSON strictly, accepting an unwrapped
 * message for our key, the journal with its conversations and expiry, the lifetime setting, and
 * the order of checks before a send. Journal tests write rows straight into a temporary database
 * and read them back through the listing functions. The send test covers refusals only, so no
 * relay is needed.
 */
#include "chat/chat.hpp"

#include <gtest/gtest.h>

#include "../support/exchange_db.hpp"
#include "crypto/event.hpp"
#include "db/meta.hpp"
#include "keystore/keystore.hpp"
#include "util/time.hpp"

using namespace tw;

namespace {

// Keys of the right shape, 64 hex characters, which is what the checks on a peer ask for. They
// differ in a single letter so that mix-ups show at once.
const std::string kOwn(64, 'a');
const std::string kPeer(64, 'b');
const std::string kOther(64, 'c');

// The time is in Unix seconds. The arguments are not checked, so tests can build payloads that
// contradict their signer.
MessagePayload message(std::string id, std::string sender, std::string recipient, int64_t at,
                       std::string text = "привет") {
  MessagePayload p;
  p.id = std::move(id);
  p.sender = std::move(sender);
  p.recipient = std::move(recipient);
  p.text = std::move(text);
  p.createdAt = at;
  return p;
}

}  // namespace

TEST(ChatPayload, StrictReader) {
  const std::string good =
      R"({"v":"1","id":"00ff","sender":"s","recipient":"r","text":"т","createdAt":-5,"extra":{"x":1}})";
  // An unknown field is ignored and a negative time is accepted. Strictness concerns missing,
  // repeated and wrongly typed fields.
  auto p = message_payload_from_json(good);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->createdAt, -5);
  EXPECT_EQ(message_payload_from_json(serialize_message_payload(*p))->text, "т");
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"v":"1","id":"x","sender":"s","recipient":"r","createdAt":1})", "missing field `text`"},
      {R"({"v":"1","v":"2","id":"x","sender":"s","recipient":"r","text":"t","createdAt":1})", "duplicate field `v`"},
      {R"({"v":"1","id":"x","sender":"s","recipient":"r","text":"t","createdAt":"1"})",
       "invalid type: string \"1\", expected i64"},
      {R"([1])", "invalid type: sequence, expected struct MessagePayload"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_payload_from_json(c.text).error(), c.error) << c.text;
  EXPECT_FALSE(message_payload_from_json(good + "x"));  // trailing text
  // The brackets balance, so this is well-formed JSON. It must come back as an ordinary error in
  // spite of 200 levels of nesting.
  std::string deep(200, '[');
  EXPECT_FALSE(message_payload_from_json(deep + std::string(200, ']')));
}

TEST(ChatPayload, RumorMustComeFromTheNamedSenderAndInvolveUs) {
  // The signer is set apart from the sender named inside the payload, so that a case can make the
  // two disagree.
  auto rumor = [](uint64_t kind, const std::string& signer, const MessagePayload& p) {
    UnwrappedRumor r;
    r.kind = kind;
    r.sender = signer;
    r.content = serialize_message_payload(p);
    return r;
  };
  // The peer's key is all 'b', so replacing each character with 'B' gives the same key in upper
  // case.
  std::string upper_peer = kPeer;
  for (char& c : upper_peer) c = 'B';
  EXPECT_TRUE(message_from_rumor(rumor(14, kPeer, message("1", upper_peer, kOwn, 1)), kOwn));  // case ignored
  EXPECT_TRUE(message_from_rumor(rumor(14, kOwn, message("2", kOwn, kPeer, 1)), kOwn));        // self-copy
  EXPECT_FALSE(message_from_rumor(rumor(14, kOther, message("3", kPeer, kOwn, 1)), kOwn));     // forged sender
  EXPECT_FALSE(message_from_rumor(rumor(14, kPeer, message("4", kPeer, kOther, 1)), kOwn));    // not for us
  EXPECT_FALSE(message_from_rumor(rumor(1, kPeer, message("5", kPeer, kOwn, 1)), kOwn));      // wrong kind
}

TEST(ChatJournal, InsertOnceListNewestFiveHundredOldestFirst) {
  twtest::ExchangeDb t;
  const int64_t base = 1700000000;
  // One transaction around the 502 inserts saves a commit for each row.
  t.exec("BEGIN");
  for (int i = 0; i < 502; ++i) {
    // Ids run from m1000 to m1501, each one second later than the one before. The closing
    // arguments store the row as unread and, with 0, without expiry.
    auto ins = insert_chat_message(t.db, message("m" + std::to_string(1000 + i), kPeer, kOwn, base + i), "in",
                                   "ev", false, 0);
    ASSERT_TRUE(ins && *ins);
  }
  t.exec("COMMIT");
  // The same id again (a self-copy or a second relay) is not stored twice.
  EXPECT_FALSE(*insert_chat_message(t.db, message("m1000", kPeer, kOwn, base, "другое"), "in", "ev2", false, 0));
  // A blank peer means no filter. Of 502 rows the newest 500 are kept, so m1000 and m1001 fall out
  // and the list, oldest first, runs from m1002 to m1501.
  auto all = list_chat_messages(t.db, std::string_view("  "));
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 500u);
  EXPECT_EQ(all->front().id, "m1002");
  EXPECT_EQ(all->back().id, "m1501");
  EXPECT_EQ(all->front().createdAt, rfc3339(base + 2));
  EXPECT_EQ(all->front().peer, kPeer);
  EXPECT_FALSE(all->front().read);

  // A well-formed key without messages gives an empty list, while text that is no key is an error.
  auto none = list_chat_messages(t.db, std::string_view(kOther));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(list_chat_messages(t.db, std::string_view("nobody")).error(),
            "собеседник должен быть npub1… или hex (64 символа)");
}

TEST(ChatJournal, ExpiryPurgeDirectionAndConversations) {
  twtest::ExchangeDb t;
  const int64_t now = unix_now();
  // Expired one second ago. If it were not purged, this peer would show two unread messages below,
  // not one.
  ASSERT_TRUE(insert_chat_message(t.db, message("old", kPeer, kOwn, now - 100), "in", "e1", false, now - 1));
  ASSERT_TRUE(insert_chat_message(t.db, message("keep", kPeer, kOwn, now - 50), "in", "e2", false, 0));
  ASSERT_TRUE(insert_chat_message(t.db, message("out", kOwn, kPeer, now - 10, "ответ"), "out", "e3", true, now + 99));
  ASSERT_TRUE(insert_chat_message(t.db, message("c1", kOther, kOwn, now - 70), "in", "e4", false, 0));
  // Outside the calendar the current time is written.
  ASSERT_TRUE(insert_chat_message(t.db, message("far", kOther, kOwn, INT64_MAX), "in", "e5", true, 0));
  t.exec("INSERT INTO messages(id, peer, direction, body, created_at, demo) VALUES ('demo', 'dd', 'in', 'x', 'z', 1)");

  auto convs = list_conversations(t.db);
  ASSERT_TRUE(convs) << convs.error();
  ASSERT_EQ(convs->size(), 2u);  // the expired row was purged, demo rows never show
  // The "far" row got the current time in place of its own, which makes it newer than the reply
  // dated 10 seconds ago and puts this peer first. It was stored as read, so just "c1" counts as
  // unread.
  EXPECT_EQ((*convs)[0].peer, kOther);
  EXPECT_EQ((*convs)[0].unread, 1u);
  EXPECT_EQ((*convs)[1].peer, kPeer);
  EXPECT_EQ((*convs)[1].lastText, "ответ");
  EXPECT_EQ((*convs)[1].lastDirection, "out");
  // The outgoing reply was stored as read, which leaves "keep" as the one unread message.
  EXPECT_EQ((*convs)[1].unread, 1u);
  EXPECT_EQ((*convs)[1].npub, *npub_encode(kPeer));

  ASSERT_TRUE(mark_chat_read(t.db, kPeer));
  ASSERT_TRUE(mark_chat_read(t.db, std::string(64, 'e')));  // no rows: no error
  auto msgs = list_chat_messages(t.db, std::string_view(kPeer));
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ((*msgs)[0].id, "keep");
  EXPECT_TRUE((*msgs)[0].read);
  EXPECT_EQ((*msgs)[1].direction, "out");
  EXPECT_EQ((*msgs)[1].expiresAt, now + 99);
  EXPECT_EQ((*list_conversations(t.db))[0].unread, 1u);  // the other peer's row is untouched
}

TEST(ChatTtl, ClampedOnReadAndWrite) {
  twtest::ExchangeDb t;
  // 30 is the default while nothing is stored.
  EXPECT_EQ(read_chat_ttl_days(t.db), 30);
  // Values are clamped to 7 through 365 before storing: 3 becomes 7, 1000 becomes 365 and 45
  // stays. The lowest 64-bit value checks that clamping does not overflow.
  for (auto [in, stored] : {std::pair<int64_t, int64_t>{0, 7}, {-5, 7}, {3, 7}, {1000, 365}, {45, 45},
                            {INT64_MIN, 7}}) {
    EXPECT_EQ(*set_chat_ttl_days(t.db, in), stored);
    EXPECT_EQ(read_chat_ttl_days(t.db), stored);
  }
  ASSERT_TRUE(meta_set(t.db, "chat_ttl_days", "abc"));
  // A stored value that is not a number reads as the lower bound 7, not as the default 30.
  EXPECT_EQ(read_chat_ttl_days(t.db), 7);
}

TEST(ChatSend, IdentityThenTextThenPeer) {
  twtest::ExchangeDb t;
  KdfParams kdf;
  // Very low key derivation costs, to keep the test quick: the password is tried once for each
  // case below.
  kdf.m = 64;
  kdf.t = 1;
  kdf.p = 1;
  Secret32 secret;
  std::fill(secret.data(), secret.data() + 32, uint8_t{3});
  auto created = keystore_create(t.dir.path, secret, "верный пароль", "test", kdf);
  ASSERT_TRUE(created) << created.error();
  const std::string own = created->file.pubkey;
  const std::string wrong_password = "неверный пароль или повреждённый keystore";
  struct Case {
    const char* password;
    std::string peer, text, error;
  };
  // Most cases break more than one rule, and the expected error tells which check came first. A
  // text of 4001 characters is one over the limit. The own key is padded with spaces to show that
  // the peer is trimmed before it is compared.
  const Case cases[] = {
      // Nothing is looked at before the identity opens.
      {"не тот", "кто-то", " ", wrong_password},
      {"не тот", own, std::string(5000, 'x'), wrong_password},
      // Then the text, before the peer.
      {"верный пароль", "кто-то", " \n ", "сообщение пустое"},
      {"верный пароль", "", std::string(4001, 'x'), "сообщение длиннее 4000 символов"},
      {"верный пароль", "кто-то", "привет", "собеседник должен быть npub1… или hex (64 символа)"},
      {"верный пароль", " " + own + " ", "привет", "нельзя писать самому себе"},
  };
  for (const auto& c : cases) {
    auto r = send_chat_message(t.db, t.dir.path, c.password, c.peer, c.text, std::nullopt);
    ASSERT_FALSE(r) << c.peer;
    EXPECT_EQ(r.error(), c.error) << c.password << " / " << c.peer;
  }
}
