// Pause, resume and delete against relays that do not serve what they are sent: a pause no relay
// serves is not recorded, every relay that did not publish is named beside one that did, and a
// deletion is counted by its OK alone without reading it back.
#include <gtest/gtest.h>

#include "../relay/relay_test_util.hpp"
#include "actions/marks.hpp"
#include "actions/publish_cards.hpp"
#include "cards_test_util.hpp"
#include "crypto/pow.hpp"
#include "db/meta.hpp"
#include "util/time.hpp"

using tw::test::PeerProcess;

namespace {

// Nothing listens on port 1: the connection is refused.
const std::string kRefusedRelay = "ws://127.0.0.1:1";

struct WithdrawNode {
  tw::test::TestDb t;
  std::filesystem::path dir = t.dir.path();
  tw::KeystoreFile ks = tw::testing_cards::make_keystore(dir);
  tw::KeyPair keys = *tw::keystore_unlock(ks, tw::testing_cards::kPassword);

  explicit WithdrawNode(const std::vector<std::string>& urls) {
    EXPECT_TRUE(tw::relays_replace(t.db, {}, "public").ok());
    EXPECT_TRUE(tw::relays_replace(t.db, urls, "public").ok());
    EXPECT_TRUE(tw::save_profile_row(t.db, tw::testing_cards::sample_worker()).ok());
    EXPECT_TRUE(tw::save_company_row(t.db, tw::testing_cards::sample_company()).ok());
  }
  tw::PublishOptions plain() const {
    tw::PublishOptions o;
    o.pow_bits = 0;
    o.use_cache = false;
    return o;
  }
};

bool has_line(const std::vector<std::string>& lines, const std::string& start) {
  for (const auto& l : lines)
    if (l.rfind(start, 0) == 0) return true;
  return false;
}

// The lines, in order, each beginning with its start.
::testing::AssertionResult lines_begin(const std::vector<std::string>& lines, const std::vector<std::string>& starts) {
  bool same = lines.size() == starts.size();
  for (std::size_t i = 0; same && i < starts.size(); ++i) same = lines[i].starts_with(starts[i]);
  if (same) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "lines:";
  for (const auto& l : lines) failure << "\n  " << l;
  return failure;
}

}  // namespace

// A pause whose replacement no relay serves: a refused connection, an OK false, and a real relay
// that keeps another program's card of the same second at the address (its id is lower). The card
// stays active: no paused side, no deleted mark, an error and a summary that say so.
TEST(CardWithdraw, APauseNoRelayServesKeepsTheCardActive) {
  PeerProcess real("real-relay.mjs");
  PeerProcess scripted("relay.mjs");
  struct Case {
    std::string name, url;
    bool kind5;
  };
  const std::vector<Case> cases{{"refused", kRefusedRelay, true},
                                {"okfalse", scripted.url("/okfalse?reason=blocked"), true},
                                // A NIP-09 naming the other card would delete it: the row sends none.
                                {"same second", real.url(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WithdrawNode n({c.url});
    const std::string pk = tw::pubkey_hex(n.keys);
    // A card published earlier, as the node keeps it.
    const uint64_t at = static_cast<uint64_t>(tw::unix_now()) + 30;
    ASSERT_TRUE(tw::store_event_row(n.t.db, tw::sign_event(n.keys, 0, tw::card_event_tags(), "{}", at - 1)).ok());
    if (c.name == "same second") {
      // Write only: the pause's own read of the card would see the other card and date past it;
      // here the other program publishes between that read and the pause's publish.
      ASSERT_TRUE(tw::db_exec(n.t.db, "UPDATE relays SET can_read = 0").ok());
      // Another program's card dated the second the replacement takes (after the known one),
      // mined to an id lower than any the node's plain signing gives but by chance.
      auto other = tw::sign_event_pow(n.keys, 0, {{"client", "other-program"}}, R"({"name":"other"})", at, 16);
      ASSERT_TRUE(other.ok()) << other.error();
      auto sent = tw::publish_to_relays({tw::RelayRow{real.url(), true, true}}, other->event);
      ASSERT_TRUE(sent.ok() && (*sent)[0].publishOk) << (sent.ok() ? (*sent)[0].publishMessage : sent.error());
    }

    auto r = tw::pause_cards(n.t.db, n.dir, tw::testing_cards::kPassword, tw::CardSide::Worker, c.kind5, "");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->replacement_published, 0u);
    EXPECT_TRUE(r->paused_sides.empty());
    EXPECT_TRUE(tw::read_paused_sides(n.t.db).empty());
    EXPECT_FALSE(tw::meta_get(n.t.db, "cards_paused_at"));
    EXPECT_FALSE(tw::meta_get(n.t.db, "cards_deleted_sides"));
    EXPECT_FALSE(tw::meta_get(n.t.db, "cards_deleted_events"));
    const std::string not_done = "пауза не записана: заменяющее событие не отдаёт ни один релей";
    EXPECT_EQ(r->error, std::optional<std::string>(not_done));
    EXPECT_NE(r->summary.find(not_done + " — карточка остаётся в поиске"), std::string::npos) << r->summary;
    EXPECT_EQ(r->summary.find("карточка сохранена локально"), std::string::npos) << r->summary;
    EXPECT_TRUE(has_line(r->warnings, "релей " + tw::hide_url_userinfo(c.url) + " не опубликовал событие: "))
        << tw::to_value(*r);
    EXPECT_EQ(tw::to_value(*r)["error"], not_done);
    auto kept = tw::read_profile_row(n.t.db);  // the local card stays
    EXPECT_TRUE(kept.ok() && tw::profile_present(*kept));
  }
}

// One relay serves, one refuses the connection and one answers OK but keeps nothing: each publish
// counts the serving one and names the other two, telling a refusal from an event taken and not
// served; the NIP-09 counts by the OK and names the refused relay.
TEST(CardWithdraw, ARelayBesideAServingOneIsNamedAndNotCounted) {
  PeerProcess real("real-relay.mjs");
  PeerProcess scripted("relay.mjs");
  const std::string keeps_none = scripted.url("/okdrop");
  WithdrawNode n({real.url(), kRefusedRelay, keeps_none});
  const std::string refused_line = "релей " + kRefusedRelay + " не опубликовал событие: ";
  const std::string refused_deletion = "релей " + kRefusedRelay + " не опубликовал удаление NIP-09: ";
  const std::string unserved = "релей " + keeps_none + " не опубликовал событие: релей ответил OK, но при чтении "
                               "обратно события нет";

  auto published = tw::publish_cards(n.t.db, n.dir, tw::testing_cards::kPassword, n.plain());
  ASSERT_TRUE(published.ok()) << published.error();
  EXPECT_EQ(published->publishedCount, 1u);
  ASSERT_EQ(published->relays.size(), 3u);
  EXPECT_FALSE(published->relays[1].publishOk);
  EXPECT_FALSE(published->relays[1].notServed);  // took nothing
  EXPECT_FALSE(published->relays[2].publishOk);
  EXPECT_TRUE(published->relays[2].notServed);  // took it, serves nothing
  EXPECT_EQ(published->warnings,
            (std::vector<std::string>{refused_line + published->relays[1].publishMessage, unserved}));

  auto paused = tw::pause_cards(n.t.db, n.dir, tw::testing_cards::kPassword, tw::CardSide::Worker, true, "");
  ASSERT_TRUE(paused.ok()) << paused.error();
  EXPECT_EQ(paused->replacement_published, 1u);
  EXPECT_EQ(paused->kind5_published, 2u);  // by the OK alone: the real relay and the one keeping nothing
  EXPECT_EQ(paused->paused_sides, std::vector<std::string>{"worker"});
  EXPECT_FALSE(paused->error);
  EXPECT_TRUE(lines_begin(paused->warnings, {refused_deletion, refused_line, unserved}));
  EXPECT_NE(paused->summary.find(refused_deletion), std::string::npos) << paused->summary;

  auto resumed = tw::resume_cards(n.t.db, n.dir, tw::testing_cards::kPassword, tw::CardSide::Worker);
  ASSERT_TRUE(resumed.ok()) << resumed.error();
  EXPECT_EQ(resumed->published, 1u);
  EXPECT_TRUE(resumed->still_paused.empty());
  EXPECT_TRUE(lines_begin(resumed->warnings, {refused_line, unserved}));

  auto deleted = tw::delete_cards(n.t.db, n.dir, tw::testing_cards::kPassword, tw::CardSide::Company, true, "");
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_EQ(deleted->replacement_published, 1u);
  EXPECT_EQ(deleted->kind5_published, 2u);
  EXPECT_TRUE(deleted->company_deleted);
  EXPECT_TRUE(lines_begin(deleted->warnings, {refused_deletion, refused_line, unserved}));
  EXPECT_NE(deleted->summary.find(refused_deletion), std::string::npos) << deleted->summary;
}

// A deletion and an ephemeral event count by the relay's OK and are not read back: a relay that
// never answers a read costs them nothing after its OK.
TEST(CardWithdraw, EventsCountedByTheOkAreNotReadBack) {
  PeerProcess real("real-relay.mjs");
  PeerProcess scripted("relay.mjs");
  const std::string silent_reads = scripted.url("/ok?hold=req");
  WithdrawNode n({real.url(), silent_reads});
  const std::string pk = tw::pubkey_hex(n.keys);
  for (uint64_t kind : {5u, 20001u}) {
    SCOPED_TRACE(kind);
    tw::Tags tags = kind == 5 ? tw::deletion_tags({std::string(64, 'a')}, pk) : tw::Tags{{"t", "tarnwick"}};
    auto r = tw::sign_and_publish_event(n.t.db, n.dir, n.keys, kind, tags, "x", n.plain());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->publishedCount, 2u);
    EXPECT_TRUE(r->warnings.empty());
    for (const auto& relay : r->relays) {
      EXPECT_TRUE(relay.publishOk) << relay.url;
      EXPECT_FALSE(relay.readBackId) << relay.url;
      EXPECT_EQ(relay.readBackMessage, "") << relay.url;  // set by every read-back that finds nothing
    }
  }
}
