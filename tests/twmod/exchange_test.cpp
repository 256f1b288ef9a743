/*
 * Runs attestation pulls between local relay processes and checks what passes from a partner relay
 * to the publication relays. Events are signed and stored on the partner first, then
 * exchange_with_peer reads them back, filters them, sends the remainder on and records the sent
 * ids in ctx.fetched. That record is shared state: it decides what a second pull skips, so the
 * order of pulls within a test matters. The assertions compare the summary or error text, the
 * in-memory record, the fetched file and, for the main path, the events the publication relay
 * really holds.
 */
#include <gtest/gtest.h>

#include "bin/twmod/attest.hpp"
#include "bin/twmod/exchange.hpp"
#include "relay/publish.hpp"
#include "../support/loopback_socket.hpp"
#include "twmod_test_util.hpp"
#include "util/time.hpp"

using namespace tw::twmod;
using namespace tw::twmod::test;
using tw::test::PeerProcess;

namespace {

// With params false the antispam tag is left out, which makes the pull treat the event as another
// application's data. Extra tags go last, and the event is dated ten seconds back.
tw::Event attestation(const tw::KeyPair& key, const std::string& d, tw::Tags extra, bool params = true) {
  tw::Tags tags{{"d", d}, {"action", "block"}};
  if (params) tags.push_back({"antispam", "params.v1"});
  for (auto& t : extra) tags.push_back(std::move(t));
  return tw::sign_event(key, 30078, std::move(tags), "{}", static_cast<uint64_t>(tw::unix_now() - 10));
}

// ASSERT_TRUE here leaves only this helper, so after a failed store the calling test still runs on
// and reports later mismatches too.
void put(const std::string& url, const tw::Event& ev) {
  auto r = tw::publish_to_relay(tw::PublishTarget{url, &ev, nullptr, false});
  ASSERT_TRUE(r.publishOk) << r.publishMessage;
}

TEST(TwmodExchange, ExpiryTagRules) {
  auto key = keys_of(0x22);
  const int64_t now = 1000;
  struct Case {
    tw::Tags tags;
    bool expired;
  };
  // With now at 1000, 999 has expired but 1000 has not, as the comparison is strict. Zero,
  // negative and overflowing values never expire. An unreadable "expiration" falls through to
  // "expires", where "5" counts and " 5" with its leading space does not.
  const std::vector<Case> cases = {
      {{{"expiration", "999"}}, true},
      {{{"expires", "+999"}}, true},
      {{{"expiration", "1000"}}, false},
      {{{"expiration", "0"}}, false},
      {{{"expiration", "-5"}}, false},
      {{{"expiration", "abc"}, {"expires", " 5"}}, false},
      {{{"expiration", "abc"}, {"expires", "5"}}, true},
      {{{"expiration"}}, false},
      {{{"expiration", "99999999999999999999"}}, false},
  };
  for (const auto& c : cases) {
    tw::Event ev = tw::sign_event(key, 30078, c.tags, "", 1);
    EXPECT_EQ(is_expired(ev, now), c.expired) << c.tags[0][0];
  }
}

// One pull over a partner that sends every event twice: new attestations go out once; own,
// expired, foreign-app and already-republished events are skipped; old entries are forgotten.
TEST(TwmodExchange, RepublishesNewPartnerAttestations) {
  PeerProcess partner("relay.mjs");
  PeerProcess publication("real-relay.mjs");
  auto other = keys_of(0x22);
  auto own = keys_of(0x11);
  const int64_t now = tw::unix_now();
  tw::Event fresh = attestation(other, "t1", {});
  tw::Event mine = attestation(own, "t2", {});
  tw::Event expired = attestation(other, "t3", {{"expiration", std::to_string(now - 1)}});
  // Neither tag yields a usable time: zero means no expiry and the word is not a number, so this
  // event must go out.
  tw::Event lasting = attestation(other, "t4", {{"expiration", "0"}, {"expires", "никогда"}});
  tw::Event app_data = attestation(other, "t5", {}, false);
  tw::Event seen = attestation(other, "t6", {});
  for (const auto* ev : {&fresh, &mine, &expired, &lasting, &app_data, &seen}) put(partner.url("/ok"), *ev);

  Pass run({publication.url()});
  Context& ctx = run.start(own);
  ctx.own_pubkey = tw::ascii_lower(ctx.own_pubkey);
  // Upper case on purpose: events carry the key in lower case, so t2 is recognised as own only if
  // the comparison ignores case.
  for (auto& c : ctx.own_pubkey) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ctx.fetched.entries[seen.id] = now - 100;
  ctx.fetched.entries["old"] = now - kFetchedKeepSeconds - 1;
  // The 100 seconds of slack keep a slow run from ageing this entry out before the pull prunes.
  ctx.fetched.entries["edge"] = now - kFetchedKeepSeconds + 100;
  exchange_with_peer(ctx, partner.url("/dup"));

  EXPECT_EQ(run.err.str(), "twmod: " + partner.url("/dup") + ": перепубликовано 2, пропущено 4\n");
  // Left are seen, edge, fresh and lasting; events skipped as own, expired or foreign are not
  // recorded.
  EXPECT_EQ(ctx.fetched.entries.size(), 4u);
  EXPECT_TRUE(ctx.fetched.entries.count(fresh.id) && ctx.fetched.entries.count(lasting.id));
  EXPECT_FALSE(ctx.fetched.entries.count("old"));
  EXPECT_EQ(run.file(kFetchedFile), fetched_state_text(ctx.fetched));
  auto got = held(publication.url(), {fresh.id, lasting.id, mine.id, expired.id, app_data.id, seen.id});
  ASSERT_EQ(got.size(), 2u);
  for (const auto& ev : got) EXPECT_TRUE(ev == fresh || ev == lasting);  // unchanged, signature included

  // The same partner again: nothing new.
  run.clear_output();
  exchange_with_peer(ctx, partner.url("/ok"));
  // The two sent before are now in the record, so they join the four skipped earlier: 2 + 4 = 6.
  EXPECT_EQ(run.err.str(), "twmod: " + partner.url("/ok") + ": перепубликовано 0, пропущено 6\n");
}

TEST(TwmodExchange, BrokenSignaturesRefusalsAndFailedPulls) {
  PeerProcess partner("relay.mjs");
  auto other = keys_of(0x22);
  tw::Event ev = attestation(other, "t1", {});
  put(partner.url("/ok"), ev);
  {
    Pass run({partner.url("/ok")});
    Context& ctx = run.start(std::nullopt);  // --fetch-only: no key, nothing is own
    exchange_with_peer(ctx, partner.url("/badsig"));
    EXPECT_EQ(run.err.str(), "twmod: " + partner.url("/badsig") + ": перепубликовано 0, пропущено 1\n");
  }
  {
    Pass run({partner.url("/okfalse"), partner.url("/okfalse?reason=blocked:%20x")});
    Context& ctx = run.start(std::nullopt);
    run.opts.json = true;  // silences the summary only
    exchange_with_peer(ctx, partner.url("/ok"));
    EXPECT_EQ(run.err_lines(), (std::vector<std::string>{
                                   "twmod: fetch " + partner.url("/ok") + ": релей " + partner.url("/okfalse") +
                                       " не принял " + ev.id + ": релей отклонил событие",
                                   "twmod: fetch " + partner.url("/ok") + ": релей " +
                                       partner.url("/okfalse?reason=blocked:%20x") + " не принял " + ev.id +
                                       ": blocked: x"}));
    // An event that no relay accepted stays out of the record, so a later pull can offer it again;
    // the file is still written, with no entries.
    EXPECT_TRUE(ctx.fetched.entries.empty());
    EXPECT_EQ(run.file(kFetchedFile), "{\n  \"entries\": {}\n}");
  }
  // A pull that fails on connecting or reading changes and writes nothing.
  tw::test::RefusedPort refusing;
  for (const std::string& peer : {"ws://127.0.0.1:" + std::to_string(refusing.port), partner.url("/close")}) {
    Pass run({partner.url("/ok")});
    Context& ctx = run.start(std::nullopt);
    // Old enough to be forgotten by a completed pull, so its survival shows that a failed one
    // stops before pruning.
    ctx.fetched.entries["old"] = 1;
    exchange_with_peer(ctx, peer);
    EXPECT_EQ(run.err.str().rfind("twmod: " + peer + ": ", 0), 0u) << run.err.str();
    EXPECT_EQ(ctx.fetched.entries.count("old"), 1u);
    EXPECT_FALSE(std::filesystem::exists(run.dir.file(kFetchedFile)));
  }
}

}  // namespace
