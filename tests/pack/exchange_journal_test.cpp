// Requests and grants journals: what each road accepts, and what a re-delivered or colliding
// item may change.
#include <gtest/gtest.h>

#include "../support/exchange_db.hpp"
#include "crypto/event.hpp"
#include "db/meta.hpp"
#include "exchange/access_requests.hpp"
#include "exchange/grant_journal.hpp"
#include "util/time.hpp"

using namespace tw;

namespace {

// Repeats one byte through the whole 32-byte secret, so a key is the same on every run and
// different fills give different keys. The result of from_secret is dereferenced unchecked, so the
// fill must make a valid secret.
KeyPair journal_key(uint8_t fill) {
  uint8_t sk[32];
  std::fill(sk, sk + 32, fill);
  return *KeyPair::from_secret(sk);
}

const KeyPair kCand = journal_key(11), kEmp = journal_key(12), kMallory = journal_key(13);

RequestPayload request(const std::string& id, const KeyPair& employer, std::string purpose = "собеседование") {
  RequestPayload p;
  p.id = id;
  p.employer = pubkey_hex(employer);
  p.scope = {"summary", "experience"};
  p.purpose = std::move(purpose);
  p.createdAt = 1700000000;
  p.expiresAt = 1700000000 + 86400;
  return p;
}

// The date is fixed, so the event id, which in Nostr is a hash over author, date, kind, tags and
// content, changes only with the arguments. The signature holds for whichever key signs, so an
// unaltered event is refused for what it says, not for its signature.
Event plain(const KeyPair& signer, uint64_t kind, const std::string& to, const std::string& content) {
  return sign_event(signer, kind, {{"p", to}}, content, 1700000000);
}

// A zero expiry is stored as the epoch. The creation time equals the one request() sets, so such a
// grant counts as issued since the request.
GrantPayload grant(const std::string& id, const KeyPair& cand, const KeyPair& emp, int64_t expires = 0) {
  GrantPayload g;
  g.id = id;
  g.candidate = pubkey_hex(cand);
  g.employer = pubkey_hex(emp);
  g.packId = "pack-1";
  g.scope = {"summary"};
  g.createdAt = 1700000000;
  g.expiresAt = expires;
  return g;
}

std::string column(Db& db, const std::string& sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st) << st.error();
  auto row = st->step();
  return row && *row ? st->text(0) : "<none>";
}

}  // namespace

TEST(AccessRequestPayload, StrictReader) {
  RequestPayload p = request("abcd", kEmp);
  auto back = request_payload_from_json(serialize_request_payload(p));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->scope, p.scope);
  // Each literal in this test has a single defect, so the exact error text shows which check
  // refused it.
  EXPECT_EQ(request_payload_from_json(R"({"v":"1","id":"x","employer":"e","scope":[],"purpose":"","createdAt":1})")
                .error(),
            "missing field `expiresAt`");
  EXPECT_EQ(request_payload_from_json(
                R"({"v":"1","id":"x","id":"y","employer":"e","scope":[],"purpose":"","createdAt":1,"expiresAt":2})")
                .error(),
            "duplicate field `id`");
  EXPECT_EQ(request_payload_from_json(
                R"({"v":"1","id":"x","employer":"e","scope":"summary","purpose":"","createdAt":1,"expiresAt":2})")
                .error(),
            "invalid type: string \"summary\", expected a sequence");
  EXPECT_FALSE(request_payload_from_json(serialize_request_payload(p) + "]"));
}

TEST(AccessRequestRoads, SignerMustBeTheEmployer) {
  const std::string own = pubkey_hex(kCand);
  const std::string good = serialize_request_payload(request("r1", kEmp));
  // Gift-wrap road: the seal's signer is the employer.
  UnwrappedRumor r{pubkey_hex(kEmp), 30079, good, std::nullopt};
  EXPECT_TRUE(request_from_wrap(r, Event{}));
  r.sender = pubkey_hex(kMallory);
  EXPECT_FALSE(request_from_wrap(r, Event{}));  // forged sender
  r.sender = pubkey_hex(kEmp);
  r.kind = 30080;
  EXPECT_FALSE(request_from_wrap(r, Event{}));
  // Plain road: the event's author is the employer, and the p tag names the own key.
  EXPECT_TRUE(request_from_plain(plain(kEmp, 30079, own, good), own));
  EXPECT_FALSE(request_from_plain(plain(kMallory, 30079, own, good), own));                  // forged sender
  EXPECT_FALSE(request_from_plain(plain(kEmp, 30079, pubkey_hex(kMallory), good), own));     // someone else's
  Event tampered = plain(kEmp, 30079, own, good);
  // The new content also names kEmp as employer, so the sender check would still pass. Only the id
  // and signature, made over the old content, give the change away.
  tampered.content = serialize_request_payload(request("r2", kEmp));
  EXPECT_FALSE(request_from_plain(tampered, own));  // signature no longer holds
  EXPECT_FALSE(request_from_plain(plain(kEmp, 30079, own, "{}"), own));
}

TEST(AccessRequestJournal, RedeliveryNeverRewritesAnotherSenderOrADecision) {
  twtest::ExchangeDb t;
  const std::string own = pubkey_hex(kCand);
  Event first = plain(kEmp, 30079, own, serialize_request_payload(request("r1", kEmp)));
  // The outer result tells whether the call succeeded, the bool inside whether a new row was made;
  // the dereference here asserts that r1 was new.
  ASSERT_TRUE(*upsert_access_request(t.db, first, request("r1", kEmp), "pending"));
  // The decision must be stored before the second delivery, which passes "pending"; otherwise the
  // state check below could not tell a kept state from an overwritten one.
  ASSERT_TRUE(set_request_state(t.db, "r1", "approved"));

  // The same employer again: not new, text refreshed, decision kept, first event id kept.
  Event again = plain(kEmp, 30079, own, serialize_request_payload(request("r1", kEmp, "новая цель")));
  auto second = upsert_access_request(t.db, again, request("r1", kEmp, "новая цель"), "pending");
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(*second);
  auto rows = list_access_requests(t.db);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].state, "approved");
  EXPECT_EQ((*rows)[0].purpose, "новая цель");
  // The changed purpose gives the second event a different id, so this equality shows that the
  // first was kept.
  EXPECT_EQ((*rows)[0].eventId, first.id);
  EXPECT_EQ((*rows)[0].scope, (std::vector<std::string>{"summary", "experience"}));
  EXPECT_EQ((*rows)[0].createdAt, "2023-11-14T22:13:20+00:00");

  // Another sender with a colliding id changes nothing.
  EXPECT_FALSE(*upsert_access_request(t.db, Event{}, request("r1", kMallory, "чужое"), "pending"));
  EXPECT_EQ(column(t.db, "SELECT purpose || '|' || from_pubkey FROM requests WHERE id = 'r1'"),
            "новая цель|" + pubkey_hex(kEmp));
  // A received request never overwrites the node's own sent one of the same id.
  ASSERT_TRUE(*upsert_access_request(t.db, Event{}, request("s1", kEmp, "моя"), "sent"));
  // Both calls name kEmp, so the sender cannot be the reason for the refusal: the stored "sent"
  // row is what must survive, text included.
  EXPECT_FALSE(*upsert_access_request(t.db, Event{}, request("s1", kEmp, "эхо"), "pending"));
  EXPECT_EQ(column(t.db, "SELECT state || '|' || purpose FROM requests WHERE id = 's1'"), "sent|моя");
  // Denying an unknown id succeeds and changes nothing.
  EXPECT_TRUE(set_request_state(t.db, "missing", "denied"));
}

TEST(AccessRequestJournal, OutgoingStatesFollowGrantsAndExpiry) {
  twtest::ExchangeDb t;
  EXPECT_TRUE(list_outgoing_requests(t.db)->empty());  // no own key yet
  ASSERT_TRUE(meta_set(t.db, "nostr_pubkey", pubkey_hex(kEmp)));
  const int64_t now = unix_now();
  // The payload has no field for the candidate; the address travels in the p tag of the kind 1059
  // event, and grants are matched against it. A failed ASSERT inside the lambda leaves only the
  // lambda, not the test.
  auto sent = [&](const std::string& id, const std::string& candidate, int64_t expires) {
    RequestPayload p = request(id, kEmp);
    p.expiresAt = expires;
    ASSERT_TRUE(upsert_access_request(t.db, plain(kEmp, 1059, candidate, "wrap"), p, "sent"));
  };
  std::string upper = pubkey_hex(kCand);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  sent("a", upper, now + 1000);                  // granted: the match ignores ASCII case
  sent("b", pubkey_hex(kMallory), now + 1000);   // sent
  // Expiry outranks the grant: one second past its end, the request reads expired although g1 from
  // the same candidate matches it.
  sent("c", pubkey_hex(kCand), now - 1);         // expired, grant id still shown
  sent("d", pubkey_hex(kMallory), 0);            // never expires
  // This one grant answers both requests addressed to kCand, a and c, because its creation time
  // equals theirs. The other two went to a different key and find no grant.
  ASSERT_TRUE(upsert_grant(t.db, grant("g1", kCand, kEmp), "received", "active"));
  auto rows = list_outgoing_requests(t.db);
  ASSERT_TRUE(rows) << rows.error();
  std::map<std::string, std::pair<std::string, std::optional<std::string>>> got;
  for (const auto& r : *rows) got[r.id] = {r.state, r.grantId};
  EXPECT_EQ(got["a"], std::make_pair(std::string("granted"), std::optional<std::string>("g1")));
  EXPECT_EQ(got["b"], std::make_pair(std::string("sent"), std::optional<std::string>()));
  EXPECT_EQ(got["c"], std::make_pair(std::string("expired"), std::optional<std::string>("g1")));
  EXPECT_EQ(got["d"].first, "sent");
  EXPECT_EQ(rows->front().candidateNpub.empty(), false);
}

TEST(AccessRequestJournal, OutgoingStateComesFromGrantsIssuedSinceTheRequest) {
  twtest::ExchangeDb t;
  ASSERT_TRUE(meta_set(t.db, "nostr_pubkey", pubkey_hex(kEmp)));
  auto sent = [&](const std::string& id, int64_t at) {
    RequestPayload p = request(id, kEmp);
    p.createdAt = at;
    p.expiresAt = 0;
    ASSERT_TRUE(upsert_access_request(t.db, plain(kEmp, 1059, pubkey_hex(kCand), "wrap"), p, "sent"));
  };
  auto received = [&](const std::string& id, int64_t at, const char* state) {
    GrantPayload g = grant(id, kCand, kEmp);
    g.createdAt = at;
    ASSERT_TRUE(upsert_grant(t.db, g, "received", state));
  };
  // Folds each row to "state:grant", with "-" for no grant. If the listing fails, value_or
  // supplies an empty list, so the test reports a mismatch instead of reading a failed result.
  auto states = [&] {
    std::map<std::string, std::string> got;
    auto rows = list_outgoing_requests(t.db);
    EXPECT_TRUE(rows) << rows.error();
    for (const auto& r : rows.value_or(std::vector<OutgoingRequestView>{}))
      got[r.id] = r.state + ":" + r.grantId.value_or("-");
    return got;
  };
  using States = std::map<std::string, std::string>;
  sent("first", 1000);
  received("g1", 1000, "revoked");  // issued in the request's second, then found withdrawn
  sent("again", 2000);
  // g1 is dated 1000, so it answers "first", also dated 1000, but it is older than "again" at
  // 2000, which has no grant yet.
  EXPECT_EQ(states(), (States{{"first", "revoked:g1"}, {"again", "sent:-"}}));
  received("g2", 3000, "active");  // the answer to the second: it opens the first as well
  // g2 at 3000 follows both requests. "first" now has a revoked and an active grant to choose
  // from, and the active one decides its state.
  EXPECT_EQ(states(), (States{{"first", "granted:g2"}, {"again", "granted:g2"}}));
  // Rows dated to the fraction (stored by other writers) part within one second as instants.
  sent("third", 5000);
  // 5000 seconds are 1 h 23 min 20 s, so the row keeps the second that sent() stored and gains
  // only a fraction. The updates of g3 below keep to that second too.
  t.exec("UPDATE requests SET created_at = '1970-01-01T01:23:20.900+00:00' WHERE id = 'third'");
  received("g3", 5000, "active");
  t.exec("UPDATE grants SET created_at = '1970-01-01T01:23:20.100+00:00' WHERE id = 'g3'");
  EXPECT_EQ(states()["third"], "sent:-");  // the grant came before the request, in its second
  t.exec("UPDATE grants SET created_at = '1970-01-01T01:23:20.95+00:00' WHERE id = 'g3'");
  EXPECT_EQ(states()["third"], "granted:g3");
  // As text, ".9+" sorts before ".900" because '+' precedes '0', and the grant would look older
  // than the request. Read as instants the two are equal, and an equal time still counts as an
  // answer.
  t.exec("UPDATE grants SET created_at = '1970-01-01T01:23:20.9+00:00' WHERE id = 'g3'");
  EXPECT_EQ(states()["third"], "granted:g3");  // the same instant
}

TEST(GrantRoads, CandidateSignsAndEmployerIsUs) {
  const std::string own = pubkey_hex(kEmp);
  const std::string good = serialize_grant_payload(grant("g1", kCand, kEmp));
  EXPECT_TRUE(grant_from_rumor(plain(kCand, 30080, own, good), own));
  EXPECT_EQ(grant_from_rumor(plain(kMallory, 30080, own, good), own).error(),
            "грант подписан не тем, кто его выдал");
  EXPECT_EQ(grant_from_rumor(plain(kCand, 30080, own, serialize_grant_payload(grant("g2", kCand, kMallory))), own)
                .error(),
            "грант выдан другому ключу");
  EXPECT_EQ(grant_from_rumor(plain(kCand, 30079, own, good), own).error(), "это не грант доступа");
  EXPECT_EQ(grant_from_rumor(plain(kCand, 30080, own, "{}"), own).error(), "грант: missing field `v`");

  UnwrappedRumor r{pubkey_hex(kCand), 30080, good, std::nullopt};
  EXPECT_TRUE(grant_from_wrap(r, Event{}, own));
  r.sender = pubkey_hex(kMallory);
  EXPECT_FALSE(grant_from_wrap(r, Event{}, own));
  r.sender = pubkey_hex(kCand);
  EXPECT_FALSE(grant_from_wrap(r, Event{}, pubkey_hex(kMallory)));
}

TEST(GrantJournal, UpsertKeepsRoleCounterpartAndRevocation) {
  twtest::ExchangeDb t;
  ASSERT_TRUE(*upsert_grant(t.db, grant("g1", kCand, kEmp), "issued", "active"));
  // For an issued grant the peer is the employer. The zero expiry is written as a date, not as
  // null or empty text, and mode gets its value without the caller passing one.
  EXPECT_EQ(column(t.db, "SELECT peer_pubkey || '|' || expires_at || '|' || mode FROM grants WHERE id = 'g1'"),
            pubkey_hex(kEmp) + "|1970-01-01T00:00:00+00:00|M1");
  t.exec("UPDATE grants SET state = 'revoked' WHERE id = 'g1'");
  // Re-delivered: stays revoked. Same id as a received grant: the issued row is untouched.
  EXPECT_FALSE(*upsert_grant(t.db, grant("g1", kCand, kEmp), "issued", "active"));
  // An expiry of 5 would show as 00:00:05 if this call wrote it; the row read next still ends in
  // 00:00:00.
  EXPECT_FALSE(*upsert_grant(t.db, grant("g1", kCand, kEmp, 5), "received", "active"));
  EXPECT_EQ(column(t.db, "SELECT role || '|' || state || '|' || expires_at FROM grants WHERE id = 'g1'"),
            "issued|revoked|1970-01-01T00:00:00+00:00");

  // A received grant turns expired on a later fetch; another candidate's grant of that id is refused.
  ASSERT_TRUE(*upsert_grant(t.db, grant("g2", kCand, kEmp, 100), "received", "active"));
  // False means that no row was added, not that nothing happened: this call turns the state to
  // expired, while the next, also false, is refused. Only reading the row back tells them apart.
  EXPECT_FALSE(*upsert_grant(t.db, grant("g2", kCand, kEmp, 100), "received", "expired"));
  EXPECT_FALSE(*upsert_grant(t.db, grant("g2", kMallory, kEmp, 0), "received", "active"));
  EXPECT_EQ(column(t.db, "SELECT state || '|' || peer_did FROM grants WHERE id = 'g2'"),
            "expired|" + pubkey_hex(kCand));
}

TEST(GrantJournal, ListingReadsEveryStoredForm) {
  twtest::ExchangeDb t;
  GrantPayload g = grant("g1", kCand, kEmp);
  g.files = GrantFiles{{"f1", "f2"}, {{"f2", {0, 1}}}, "", "", "", ""};
  ASSERT_TRUE(upsert_grant(t.db, g, "received", "active"));
  // The payload column may hold a whole signed event instead of the bare payload. The listing then
  // takes the grant from the event's content and can report the event id as well.
  Event whole = plain(kCand, 30080, pubkey_hex(kEmp), serialize_grant_payload(grant("g2", kCand, kEmp)));
  // Neither the payload nor the peer key of this row can be read, yet it must appear in the list
  // with blank fields and not make the listing fail.
  t.exec("INSERT INTO grants(id, peer_did, created_at, role, payload, peer_pubkey, expires_at) "
         "VALUES ('g3', 'x', '2000-01-01T00:00:00+00:00', 'received', 'junk', 'not-a-key', '')");
  auto st = t.db.prepare("INSERT INTO grants(id, peer_did, created_at, role, payload, peer_pubkey, expires_at) "
                         "VALUES ('g2', 'x', '2001-01-01T00:00:00+00:00', 'received', ?1, 'x', '')");
  st->bind(1, event_to_json(whole));
  ASSERT_TRUE(st->run());
  auto rows = list_grants(t.db, t.dir.path);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  // The rows went in as g1, g3, g2 and come back by creation time, newest first: 2023, 2001, 2000.
  EXPECT_EQ((*rows)[0].id, "g1");
  EXPECT_EQ((*rows)[0].peer, pubkey_hex(kCand));
  EXPECT_EQ((*rows)[0].files, (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ((*rows)[0].ranges.at("f2"), std::make_pair(uint64_t{0}, uint64_t{1}));
  EXPECT_EQ((*rows)[0].eventId, "");
  EXPECT_EQ((*rows)[0].npub, "");
  EXPECT_EQ(to_value((*rows)[0])["ranges"].dump(), R"({"f2":[0,1]})");
  EXPECT_EQ((*rows)[1].eventId, whole.id);
  EXPECT_EQ((*rows)[1].packId, "pack-1");
  EXPECT_EQ((*rows)[2].packId, "");
  EXPECT_EQ((*rows)[2].peerNpub, "");
  EXPECT_EQ(to_value((*rows)[2])["ranges"].dump(), "{}");
  // A null expiry fails the whole list with the database's text.
  t.exec("UPDATE grants SET expires_at = NULL WHERE id = 'g3'");
  // Until now g3 held an empty text in this column and was listed. Null is treated differently,
  // and one such row is enough to lose the list.
  EXPECT_FALSE(list_grants(t.db, t.dir.path));
}
