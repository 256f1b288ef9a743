// Replaceable and addressable events dated after the newest known version, each one served by the
// real relay right after its publish, and relays that take an event but do not serve it.
#include <gtest/gtest.h>

#include "../relay/relay_test_util.hpp"
#include "actions/dating.hpp"
#include "actions/marks.hpp"
#include "actions/publish_cards.hpp"
#include "cards_test_util.hpp"
#include "relay/fetch.hpp"
#include "util/time.hpp"

using tw::test::PeerProcess;

namespace {

struct DatingNode {
  tw::test::TestDb t;
  std::filesystem::path dir = t.dir.path();
  tw::KeystoreFile ks = tw::testing_cards::make_keystore(dir);
  tw::KeyPair keys = *tw::keystore_unlock(ks, tw::testing_cards::kPassword);

  explicit DatingNode(const std::vector<std::string>& urls) {
    EXPECT_TRUE(tw::relays_replace(t.db, {}, "public").ok());
    EXPECT_TRUE(tw::relays_replace(t.db, urls, "public").ok());
    EXPECT_TRUE(tw::save_profile_row(t.db, tw::testing_cards::sample_worker()).ok());
  }
  tw::PublishOptions plain() const {
    tw::PublishOptions o;
    o.pow_bits = 0;
    o.use_cache = false;
    return o;
  }
};

// The one event the relay serves at the address (authors, kinds, "#d").
std::optional<tw::Event> served(const std::string& url, const tw::Event& ev) {
  tw::Json filter{{"authors", {ev.pubkey}}, {"kinds", {ev.kind}}};
  if (auto d = tw::d_tag_of(ev.tags)) filter["#d"] = {*d};
  auto got = tw::relay_fetch_multi(url, filter, std::chrono::seconds(10), true);
  EXPECT_TRUE(got.ok()) << got.error();
  if (!got || got->empty()) return std::nullopt;
  return got->front().event;  // newest first
}

}  // namespace

// Three publishes, a pause and a resume in a row (no waiting between them, so they fall within a
// second or two): each is dated after the one before and is the card the relay serves next.
TEST(CardDating, EveryVersionInARowIsTheOneServed) {
  PeerProcess relay("real-relay.mjs");
  DatingNode n({relay.url()});
  uint64_t last = 0;
  auto check = [&](const std::string& step, const std::string& id, uint64_t published) {
    EXPECT_EQ(published, 1u) << step;
    tw::Event card;
    card.pubkey = tw::pubkey_hex(n.keys);
    auto now = served(relay.url(), card);
    ASSERT_TRUE(now) << step;
    EXPECT_EQ(now->id, id) << step;
    EXPECT_GT(now->created_at, last) << step;
    last = now->created_at;
  };
  for (int i = 0; i < 3; ++i) {
    auto r = tw::publish_cards(n.t.db, n.dir, tw::testing_cards::kPassword, n.plain());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->readBackCount, 1u);
    EXPECT_TRUE(r->warnings.empty());
    check("publish " + std::to_string(i), r->event.id, r->publishedCount);
  }
  auto paused = tw::pause_cards(n.t.db, n.dir, tw::testing_cards::kPassword, tw::CardSide::Worker, true, "");
  ASSERT_TRUE(paused.ok()) << paused.error();
  ASSERT_TRUE(paused->replacement_event_id);
  EXPECT_EQ(paused->kind5_published, 1u);
  check("pause", *paused->replacement_event_id, paused->replacement_published);
  auto resumed = tw::resume_cards(n.t.db, n.dir, tw::testing_cards::kPassword, tw::CardSide::Worker);
  ASSERT_TRUE(resumed.ok()) << resumed.error();
  ASSERT_TRUE(resumed->event_id);
  EXPECT_EQ(resumed->summary, "карточка опубликована снова, принято релеев: 1");
  check("resume", *resumed->event_id, resumed->published);
}

// A version read from elsewhere, dated ahead of this clock, and an own deletion of the address:
// the next version is dated after both, the deletion at the newest card it covers; an addressable
// kind counts only versions of its own "d" tag.
TEST(CardDating, NewVersionsFollowWhatTheNodeReadAndDeleted) {
  PeerProcess relay("real-relay.mjs");
  DatingNode n({relay.url()});
  const std::string pk = tw::pubkey_hex(n.keys);
  // Half the followed bound (150 s) ahead of the clock: ahead of it and within the bound at every
  // step below unless they stall for minutes.
  const uint64_t ahead = static_cast<uint64_t>(tw::unix_now() + tw::kMaxAheadSeconds / 2);
  tw::Event elsewhere = tw::sign_event(n.keys, 0, tw::card_event_tags(), R"({"name":"elsewhere"})", ahead);
  ASSERT_TRUE(tw::publish_to_relays({tw::RelayRow{relay.url(), true, true}}, elsewhere).ok());
  ASSERT_TRUE(tw::store_event_row(n.t.db, elsewhere).ok());  // as the fill keeps a card it read

  auto r = tw::publish_cards(n.t.db, n.dir, tw::testing_cards::kPassword, n.plain());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->event.created_at, ahead + 1);
  EXPECT_EQ(r->publishedCount, 1u);
  EXPECT_EQ(served(relay.url(), r->event)->id, r->event.id);

  // A deletion naming the address covers the newest card; the card after it is later still.
  auto del = tw::sign_and_publish_event(n.t.db, n.dir, n.keys, 5, tw::deletion_tags({r->event.id}, pk), "x", n.plain());
  ASSERT_TRUE(del.ok()) << del.error();
  EXPECT_EQ(del->event.created_at, ahead + 1);
  EXPECT_EQ(*tw::next_created_at(n.t.db, pk, 0, {}, tw::unix_now()), ahead + 2);

  // Addressable: a "d" of its own starts at the clock; the same "d" follows its newest version.
  const int64_t now = tw::unix_now();
  const tw::Tags d1{{"d", "subject-1"}}, d2{{"d", "subject-2"}};
  ASSERT_TRUE(tw::store_event_row(n.t.db, tw::sign_event(n.keys, 30083, d1, "{}", ahead + 10)).ok());
  EXPECT_EQ(*tw::next_created_at(n.t.db, pk, 30083, d1, now), ahead + 11);
  EXPECT_EQ(*tw::next_created_at(n.t.db, pk, 30083, d2, now), static_cast<uint64_t>(now));
  EXPECT_EQ(*tw::next_created_at(n.t.db, pk, 30084, d1, now), static_cast<uint64_t>(now));
  EXPECT_EQ(*tw::next_created_at(n.t.db, pk, 1, {}, now), static_cast<uint64_t>(now));  // not replaceable
  for (int i = 0; i < 2; ++i) {
    auto a = tw::sign_and_publish_event(n.t.db, n.dir, n.keys, 30083, d2, "v" + std::to_string(i), n.plain());
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(a->readBackCount, 1u);
    EXPECT_EQ(served(relay.url(), a->event)->id, a->event.id);
  }
}

// A relay that answers OK and then serves another version, or none, is not counted: its record
// says why, the summary and the warnings name it.
TEST(CardDating, RelaysTakingButNotServingAreNamed) {
  PeerProcess real("real-relay.mjs");
  PeerProcess keeps_old("relay.mjs"), stores("relay.mjs");  // one store each
  const std::string drop = keeps_old.url("/okdrop"), none = stores.url("/noreadback");
  DatingNode n({real.url(), drop, none});
  // An older card of this author that /okdrop keeps serving in place of the new one.
  tw::Event older = tw::sign_event(n.keys, 0, tw::card_event_tags(), R"({"name":"old"})", 1000);
  ASSERT_TRUE(tw::publish_to_relays({tw::RelayRow{keeps_old.url("/ok"), true, true}}, older).ok());

  auto r = tw::publish_cards(n.t.db, n.dir, tw::testing_cards::kPassword, n.plain());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->publishedCount, 1u);
  EXPECT_EQ(r->readBackCount, 1u);
  ASSERT_EQ(r->relays.size(), 3u);
  EXPECT_TRUE(r->relays[0].publishOk);
  EXPECT_FALSE(r->relays[0].notServed);
  for (int i : {1, 2}) {
    EXPECT_FALSE(r->relays[i].publishOk) << i;
    EXPECT_TRUE(r->relays[i].notServed) << i;
  }
  EXPECT_EQ(r->relays[1].readBackOther, older.id);
  EXPECT_EQ(r->relays[1].publishMessage, "релей ответил OK, но при чтении обратно отдаёт другое событие (" + older.id + ")");
  EXPECT_FALSE(r->relays[2].readBackOther);
  EXPECT_EQ(r->relays[2].publishMessage, "релей ответил OK, но при чтении обратно события нет");
  EXPECT_EQ(r->warnings, (std::vector<std::string>{"релей " + drop + " не опубликовал событие: " + r->relays[1].publishMessage,
                                                   "релей " + none + " не опубликовал событие: " + r->relays[2].publishMessage}));
  EXPECT_NE(r->summary.find("; ответили OK, но не отдают событие: " + drop + ", " + none), std::string::npos) << r->summary;
  tw::Json v = tw::to_generic(tw::to_json(*r));
  EXPECT_EQ(v["relays"][1]["notServed"], true);
  EXPECT_EQ(v["relays"][1]["readBackOther"], older.id);
  EXPECT_EQ(v["warnings"].size(), 2u);

  // With only those two, the resume fails and the pause stays.
  ASSERT_TRUE(tw::relays_replace(n.t.db, {drop, none}, "public").ok());
  ASSERT_TRUE(tw::store_paused_sides(n.t.db, {"worker"}).ok());
  auto resumed = tw::resume_cards(n.t.db, n.dir, tw::testing_cards::kPassword, tw::CardSide::Worker);
  ASSERT_TRUE(resumed.ok()) << resumed.error();
  EXPECT_EQ(resumed->published, 0u);
  EXPECT_EQ(resumed->still_paused, std::vector<std::string>{"worker"});
  ASSERT_TRUE(resumed->error);
  EXPECT_NE(resumed->error->find(drop + ": релей ответил OK, но при чтении обратно отдаёт другое событие"),
            std::string::npos)
      << *resumed->error;
}

// A known version dated further ahead of the clock than the bound (a device with a wrong clock) is
// not followed: the new version is dated by the clock, or after the newest version within the
// bound, and the one ahead is named with its date and the relays the node read it from.
TEST(CardDating, VersionsTooFarAheadAreNamedNotFollowed) {
  const int64_t now = 1'800'000'000;  // 2027-01-15
  const uint64_t at = static_cast<uint64_t>(now);
  const uint64_t ten_years = at + 10ull * 365 * 86400;  // in 2037
  const std::string relay_a = "ws://a.example", relay_b = "ws://b.example";
  struct Case {
    const char* name;
    uint64_t profile_at;                 // the directory's own card (read from relay_a); 0: none
    uint64_t event_at;                   // the events table's own card (no relay known); 0: none
    std::vector<std::string> seen_on;    // the card read just now by the merge, at event_at
    uint64_t created;                    // the new version's date
    std::optional<uint64_t> ahead;       // the version named
    std::vector<std::string> ahead_relays;
  };
  const std::vector<Case> cases = {
      {"just ahead", at + 5, 0, {}, at + 6, std::nullopt, {}},
      {"last second followed", at + 299, 0, {}, at + 300, std::nullopt, {}},
      {"first second beyond", at + 300, 0, {}, at, at + 300, {relay_a}},
      {"an hour ahead", at + 3601, 0, {}, at, at + 3601, {relay_a}},
      {"ten years ahead", ten_years, 0, {}, at, ten_years, {relay_a}},
      {"ahead, relay unknown; a version within followed", at + 10, at + 3601, {}, at + 11, at + 3601, {}},
      {"read by the merge on two relays", 0, at + 3601, {relay_a, relay_b}, at, at + 3601, {relay_a, relay_b}},
      {"in the past", at - 100, 0, {}, at, std::nullopt, {}},
  };
  // Each case on its own, so that a failed assertion ends only its case.
  auto run = [&](const Case& c) {
    tw::test::TestDb t;
    tw::KeyPair keys = *tw::KeyPair::from_secret(tw::hex_decode(tw::testing_cards::kSecretA)->data());
    const std::string pk = tw::pubkey_hex(keys);
    std::string event_id;
    if (c.event_at) {
      tw::Event ev = tw::sign_event(keys, 0, tw::card_event_tags(), "{}", c.event_at);
      event_id = ev.id;
      if (c.seen_on.empty()) {
        ASSERT_TRUE(tw::store_event_row(t.db, ev).ok());
      }
    }
    if (c.profile_at) {
      ASSERT_TRUE(tw::db_exec(t.db,
                              "INSERT INTO profiles(pubkey, event_id, created_at, relay, updated_at) "
                              "VALUES (?1, ?2, ?3, ?4, '')",
                              pk, std::string(64, 'c'), static_cast<int64_t>(c.profile_at), relay_a)
                      .ok());
    }
    std::vector<tw::KnownVersion> seen;
    if (!c.seen_on.empty()) seen.push_back(tw::KnownVersion{c.event_at, event_id, 0, c.seen_on});

    auto d = tw::date_new_version(t.db, pk, 0, {}, now, seen);
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->created_at, c.created);
    EXPECT_LE(d->created_at, at + tw::kMaxAheadSeconds);
    // A deletion of the address is dated as far as the bound allows and names the same version.
    auto del = tw::date_deletion(t.db, pk, tw::deletion_tags({}, pk), now, seen);
    ASSERT_TRUE(del.ok()) << del.error();
    EXPECT_EQ(del->created_at, std::max(at, c.created - (c.created > at ? 1 : 0)));
    if (!c.ahead) {
      EXPECT_TRUE(d->ahead.empty());
      EXPECT_TRUE(del->ahead.empty());
      return;
    }
    ASSERT_EQ(d->ahead.size(), 1u);
    ASSERT_EQ(del->ahead.size(), 1u);
    EXPECT_EQ(d->ahead[0].created_at, *c.ahead);
    EXPECT_EQ(d->ahead[0].relays, c.ahead_relays);
    EXPECT_EQ(del->ahead[0].relays, c.ahead_relays);
    const std::string w = tw::ahead_version_warning(d->ahead[0]);
    EXPECT_NE(w.find(tw::rfc3339(static_cast<int64_t>(*c.ahead))), std::string::npos) << w;
    EXPECT_NE(w.find("новое событие датировано по часам"), std::string::npos) << w;
    for (const auto& r : c.ahead_relays) EXPECT_NE(w.find(r), std::string::npos) << w;
    if (c.ahead_relays.empty()) {
      EXPECT_NE(w.find("узлу не известно"), std::string::npos) << w;
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
  // Addressable kinds the same: a rating commit ten years ahead is not followed.
  tw::test::TestDb t;
  tw::KeyPair keys = *tw::KeyPair::from_secret(tw::hex_decode(tw::testing_cards::kSecretA)->data());
  const tw::Tags d1{{"d", "subject-1"}};
  ASSERT_TRUE(tw::store_event_row(t.db, tw::sign_event(keys, 30084, d1, "{}", ten_years)).ok());
  EXPECT_EQ(*tw::next_created_at(t.db, tw::pubkey_hex(keys), 30084, d1, now), at);
}
