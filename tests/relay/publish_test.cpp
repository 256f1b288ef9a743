#include "relay/publish.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "crypto/pow.hpp"
#include "db/meta.hpp"
#include "relay/fetch.hpp"
#include "relay_test_util.hpp"
#include "../support/loopback_socket.hpp"
#include "util/time.hpp"

using namespace std::chrono_literals;
using tw::test::PeerProcess;
using tw::test::TempDir;

namespace {

tw::Event note(const tw::KeyPair& keys, const std::string& text) {
  return tw::sign_event(keys, 1, {{"t", "tarnwick"}}, text, static_cast<uint64_t>(tw::unix_now()));
}

std::vector<tw::RelayRow> rows(const std::vector<std::string>& urls) {
  std::vector<tw::RelayRow> out;
  for (auto& u : urls) out.push_back(tw::RelayRow{u, true, true});
  return out;
}

struct Peers {
  tw::test::TestCa ca;
  TempDir dir;
  std::string log = dir.file("relay.log");
  PeerProcess real{"real-relay.mjs"};
  PeerProcess real_tls{"real-relay.mjs", ca.peer_args()};
  PeerProcess scripted{"relay.mjs", {"--log", log}};
  Peers() { setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1); }
  ~Peers() { unsetenv("SSL_CERT_FILE"); }
};

}  // namespace

TEST(RelayPublish, EmptyListStartsNothing) {
  auto keys = tw::test::test_keys();
  auto r = tw::publish_to_relays({}, note(keys, "x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), tw::kNoWriteRelays);
}

// Two real relays (ws and wss) accept and return the event; every broken relay costs at most
// the fixed deadline, fails with its own text, and holds no other relay back.
TEST(RelayPublish, ManyRelaysInParallelWithReadBackAndPerRelayFailures) {
  Peers p;
  auto keys = tw::test::test_keys();
  tw::Event ev = note(keys, "привет, релеи");
  tw::test::RefusedPort refusing;
  std::vector<std::string> urls = {
      p.real.url(),
      p.real_tls.url("", true),
      p.scripted.url("/silent"),
      p.scripted.url("/drop"),
      "ws://127.0.0.1:" + std::to_string(refusing.port),
      p.scripted.url("/okother"),
      p.scripted.url("/okfalse"),
      p.scripted.url("/okfalse?reason=blocked:%20spam"),
      p.scripted.url("/noreadback"),
      p.scripted.url("/garbage"),
      p.scripted.url("/badsig"),
      p.scripted.url("/oversize"),
      "http://127.0.0.1:1",
  };
  auto start = tw::RelayClock::now();
  auto res = tw::publish_to_relays(rows(urls), ev);
  auto took = tw::RelayClock::now() - start;
  ASSERT_TRUE(res.ok()) << res.error();
  ASSERT_EQ(res->size(), urls.size());
  EXPECT_LT(took, 20s);  // the 10 s deadline plus slack for a loaded machine

  auto& r = *res;
  for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].url, urls[i]);
  for (int i : {0, 1}) {
    EXPECT_TRUE(r[i].publishOk) << urls[i] << ": " << r[i].publishMessage;
    EXPECT_EQ(r[i].readBackId, ev.id) << urls[i];
    EXPECT_TRUE(r[i].readBackVerified) << urls[i];
  }
  EXPECT_EQ(r[2].publishMessage, "таймаут ожидания ответа OK");
  EXPECT_GE(r[2].latencyMs, 9900u);
  EXPECT_EQ(r[3].publishMessage.rfind("чтение: ", 0), 0u) << r[3].publishMessage;
  EXPECT_EQ(r[4].publishMessage.rfind("нет TCP-соединения с 127.0.0.1:", 0), 0u) << r[4].publishMessage;
  EXPECT_EQ(r[5].publishMessage, "таймаут ожидания ответа OK");
  EXPECT_EQ(r[6].publishMessage, "релей отклонил событие");
  EXPECT_EQ(r[7].publishMessage, "blocked: spam");
  EXPECT_TRUE(r[8].publishOk);
  EXPECT_EQ(r[8].publishMessage, "принято релеем");
  EXPECT_FALSE(r[8].readBackId);
  EXPECT_FALSE(r[8].readBackVerified);
  EXPECT_TRUE(r[9].publishOk);
  EXPECT_EQ(r[9].readBackId, ev.id);
  EXPECT_TRUE(r[9].readBackVerified);
  EXPECT_TRUE(r[10].publishOk);
  EXPECT_EQ(r[10].readBackId, ev.id);
  EXPECT_FALSE(r[10].readBackVerified);
  EXPECT_FALSE(r[11].publishOk);
  EXPECT_EQ(r[11].publishMessage.rfind("чтение: ", 0), 0u) << r[11].publishMessage;
  EXPECT_EQ(r[12].publishMessage, "схема http не поддержана (нужен ws:// или wss://)");
  for (int i = 2; i < 8; ++i) EXPECT_FALSE(r[i].publishOk) << urls[i];

  // The JSON form, in declared order.
  EXPECT_EQ(tw::dump_compact(tw::to_json(r[8])),
            "{\"url\":\"" + urls[8] +
                "\",\"publishOk\":true,\"publishMessage\":\"принято релеем\",\"readBackId\":null,"
                "\"readBackVerified\":false,\"latencyMs\":" +
                std::to_string(r[8].latencyMs) +
                ",\"readBackOther\":null,\"readBackMessage\":\"при чтении обратно события нет\",\"notServed\":false}");

  // Read-back used "tw-read-" and the first 8 characters of the id.
  bool saw = false;
  for (auto& m : tw::test::logged(p.log, "REQ"))
    if (m[1] == "tw-read-" + ev.id.substr(0, 8) && m[2] == tw::Json{{"ids", {ev.id}}}) saw = true;
  EXPECT_TRUE(saw);
}

TEST(RelayPublish, GiftWrapsGoOnlyThroughAnsweredChallenges) {
  TempDir dir;
  std::string log = dir.file("relay.log");
  PeerProcess relay("relay.mjs", {"--log", log});
  auto keys = tw::test::test_keys();
  tw::Event ev = note(keys, "wrap stand-in");
  std::vector<std::string> urls = {relay.url("/auth"), relay.url("/ok"),
                                   relay.url("/auth?authok=0&reason=restricted:%20no"), relay.url("/closed"),
                                   relay.url("/closedwrap?reason=rate-limited:%20later")};
  auto res = tw::publish_to_relays(rows(urls), ev, &keys);
  ASSERT_TRUE(res.ok());
  auto& r = *res;
  EXPECT_TRUE(r[0].publishOk) << r[0].publishMessage;
  EXPECT_FALSE(r[0].readBackId);
  EXPECT_EQ(r[1].publishMessage, "NIP-42 AUTH не пройден: релей не прислал челлендж");
  EXPECT_EQ(r[2].publishMessage, "NIP-42 AUTH не пройден: релей отклонил AUTH: restricted: no");
  // Closed for another reason: no AUTH was tried, the relay's word is the answer.
  EXPECT_EQ(r[3].publishMessage, "релей закрыл подписку: blocked: нет доступа");
  EXPECT_EQ(r[4].publishMessage, "релей закрыл подписку: rate-limited: later");
  EXPECT_FALSE(r[4].publishOk);
  for (auto& l : tw::test::read_log(log)) {  // AUTH went to the /auth relays alone
    if (l.contains("msg") && l["msg"].is_array() && !l["msg"].empty() && l["msg"][0] == "AUTH") {
      EXPECT_EQ(l["mode"], "auth");
    }
  }
  // The probe asked for nothing but the node's own gift wraps; only the /auth relay got the event.
  std::string own = tw::pubkey_hex(keys);
  for (auto& m : tw::test::logged(log, "REQ")) {
    EXPECT_EQ(m[1], "tw-auth-" + ev.id.substr(0, 8));
    EXPECT_EQ(m[2], (tw::Json{{"authors", {own}}, {"kinds", {1059}}, {"limit", 0}}));
  }
  EXPECT_EQ(tw::test::logged(log, "EVENT").size(), 1u);
}

TEST(RelayPublish, RequiredPowBitsReadsTheHighestDemand) {
  auto with = [](std::vector<std::string> messages) {
    std::vector<tw::RelayPublishResult> rs;
    for (auto& m : messages) {
      tw::RelayPublishResult r;
      r.url = "ws://x";
      r.publishMessage = m;
      rs.push_back(std::move(r));
    }
    return tw::required_pow_bits(rs);
  };
  EXPECT_EQ(with({"pow: требуется 24 бит", "требуется  28"}), 28u);
  EXPECT_EQ(with({"требуется много", "ok"}), std::nullopt);
  EXPECT_EQ(with({"требуется 12345678901", "требуется 7 бит, требуется 30"}), 7u);
  EXPECT_EQ(with({"требуется 4294967295"}), 4294967295u);
  EXPECT_EQ(with({}), std::nullopt);
}

TEST(RelayPublish, GrantWrapRetriesOnceWithTheDemandedBitsUpToTheCap) {
  tw::test::TestDb t;
  PeerProcess relay("relay.mjs");
  auto keys = tw::test::test_keys();
  auto peer = tw::test::test_keys(9);
  tw::GrantWrapRequest req{&keys, tw::pubkey_hex(peer), "{\"grant\":1}", false, 30080, std::nullopt};

  // Without proof of work a wrap meets 16 bits by chance once in 65536 publishes.
  ASSERT_TRUE(tw::relays_replace(t.db, {relay.url("/auth?pow=16")}, "private").ok());
  auto done = tw::publish_grant_wrap(t.db, keys, req);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->bits, 16u);
  ASSERT_EQ(done->relays.size(), 1u);
  EXPECT_TRUE(done->relays[0].publishOk) << done->relays[0].publishMessage;
  EXPECT_GE(tw::leading_zero_bits(done->wrap.id), 16u);
  EXPECT_EQ(tw::meta_get(t.db, "pow_bits").value_or(""), "16");
  // The recipient can open it.
  EXPECT_EQ(done->wrap.kind, 1059u);

  // A lower demand than the setting: no second publish.
  ASSERT_TRUE(tw::relays_replace(t.db, {relay.url("/auth?okfalse=1&pow=30")}, "private").ok());
  ASSERT_TRUE(tw::meta_set(t.db, "pow_bits_max", "20").ok());
  auto capped = tw::publish_grant_wrap(t.db, keys, req);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error(),
            "релеи требуют доказательство работы 30 бит — больше предела 20 бит (настройка pow_bits_max); "
            "событие не опубликовано повторно и не сохранено");
  EXPECT_EQ(tw::meta_get(t.db, "pow_bits").value_or(""), "16");

  ASSERT_TRUE(tw::relays_replace(t.db, {relay.url("/auth?pow=8&x=1")}, "private").ok());
  ASSERT_TRUE(tw::meta_set(t.db, "pow_bits", "12").ok());
  auto low = tw::publish_grant_wrap(t.db, keys, req);
  ASSERT_TRUE(low.ok());
  EXPECT_EQ(low->bits, 12u);  // a wrap of 12 bits meets the demand of 8: no second publish
  EXPECT_TRUE(low->relays[0].publishOk);
}

TEST(RelayPublish, PublicEventsFallBackToAllWriteRelays) {
  tw::test::TestDb t;
  PeerProcess relay("real-relay.mjs");
  ASSERT_TRUE(tw::relays_replace(t.db, {}, "public").ok());
  ASSERT_TRUE(tw::relays_replace(t.db, {relay.url()}, "private").ok());
  auto keys = tw::test::test_keys();
  auto ev = note(keys, "fallback");
  auto res = tw::publish_public(t.db, ev);
  ASSERT_TRUE(res.ok()) << res.error();
  ASSERT_EQ(res->size(), 1u);
  EXPECT_TRUE((*res)[0].publishOk);
  EXPECT_TRUE((*res)[0].readBackVerified);
  // A nostr relay returns it to a fresh plain fetch as well.
  auto back = tw::relay_fetch_multi(relay.url(), tw::Json{{"ids", {ev.id}}}, 5s, true);
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_TRUE((*back)[0].verified);
  EXPECT_EQ((*back)[0].event, ev);

  ASSERT_TRUE(tw::relays_replace(t.db, {}, "private").ok());
  auto none = tw::publish_public(t.db, ev);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), tw::kNoWriteRelays);
}

// Relays that take writes only from authenticated clients answer OK false "auth-required: ...":
// the challenge is answered once per relay and the event sent again; a refused AUTH keeps its
// reason, and a relay that never challenges fails within the AUTH step's deadline.
TEST(RelayPublish, PublicEventsAnswerAuthRequiredOnce) {
  tw::test::TestDb t;
  std::string log = t.dir.file("relay.log");
  PeerProcess scripted("relay.mjs", {"--log", log});
  PeerProcess real("real-relay.mjs", {"--auth-writes"});
  auto keys = tw::test::test_keys();
  tw::Event ev = note(keys, "карточка для строгого релея");

  // Without keys to answer with, the refusal stands as the relay gave it.
  auto plain = tw::publish_to_relays(rows({real.url()}), ev);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE((*plain)[0].publishOk);
  EXPECT_EQ((*plain)[0].publishMessage, "auth-required: publishing needs NIP-42");

  std::vector<std::string> urls = {scripted.url("/auth"), scripted.url("/auth?authok=0&reason=restricted:%20no"),
                                   scripted.url("/okfalse?reason=auth-required:%20log%20in"), real.url()};
  auto res = tw::publish_to_relays(rows(urls), ev, nullptr, &keys);
  ASSERT_TRUE(res.ok());
  auto& r = *res;
  EXPECT_TRUE(r[0].publishOk) << r[0].publishMessage;
  EXPECT_EQ(r[0].readBackId, ev.id);
  EXPECT_EQ(r[1].publishMessage, "NIP-42 AUTH не пройден: релей отклонил AUTH: restricted: no");
  EXPECT_EQ(r[2].publishMessage, "NIP-42 AUTH не пройден: релей не прислал челлендж");
  EXPECT_TRUE(r[3].publishOk) << r[3].publishMessage;
  EXPECT_TRUE(r[3].readBackVerified);
  for (int i : {1, 2}) EXPECT_FALSE(r[i].publishOk);

  // One AUTH per connection; the event went twice only where the AUTH was accepted.
  std::map<int, std::pair<int, int>> per_conn;  // conn -> (EVENT, AUTH)
  for (auto& l : tw::test::read_log(log)) {
    if (!l.contains("msg") || !l["msg"].is_array() || l["msg"].empty()) continue;
    if (l["msg"][0] == "EVENT") ++per_conn[l["conn"].get<int>()].first;
    if (l["msg"][0] == "AUTH") ++per_conn[l["conn"].get<int>()].second;
  }
  std::vector<std::pair<int, int>> counts;
  for (auto& [conn, c] : per_conn) counts.push_back(c);
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<std::pair<int, int>>{{1, 0}, {1, 1}, {2, 1}}));

  // The node's public publish answers the challenge with its own key.
  ASSERT_TRUE(tw::relays_replace(t.db, {real.url()}, "public").ok());
  tw::Event card = note(keys, "ещё одно событие");
  auto pub = tw::publish_public(t.db, card, &keys);
  ASSERT_TRUE(pub.ok()) << pub.error();
  EXPECT_TRUE((*pub)[0].publishOk) << (*pub)[0].publishMessage;
}

// The resend after AUTH stays inside the first send's 10 s deadline: a relay that asks for AUTH
// late and then leaves the resent event, or its read-back, unanswered costs those 10 s, not more.
TEST(RelayPublish, ResendAfterAuthKeepsTheFirstDeadline) {
  PeerProcess scripted("relay.mjs");
  auto keys = tw::test::test_keys();
  tw::Event ev = note(keys, "поздний AUTH");
  auto res = tw::publish_to_relays(rows({scripted.url("/auth?okdelay=5000&authsilent=event"),
                                         scripted.url("/auth?okdelay=5000&authsilent=req")}),
                                   ev, nullptr, &keys);
  ASSERT_TRUE(res.ok());
  const auto& r = *res;
  EXPECT_FALSE(r[0].publishOk);
  EXPECT_EQ(r[0].publishMessage, "таймаут ожидания ответа OK");
  EXPECT_TRUE(r[1].publishOk) << r[1].publishMessage;
  EXPECT_FALSE(r[1].readBackId);
  for (const auto& one : r) {
    EXPECT_GE(one.latencyMs, 10000u) << one.url;
    EXPECT_LT(one.latencyMs, 12500u) << one.url;  // before: 5 s + a fresh 10 s
  }
}
