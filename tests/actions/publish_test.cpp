/*
 * Signs events and publishes them to relay peer processes, then compares the returned report with
 * what was left in the events table, the meta table and the proof-of-work cache file. Each test
 * builds its own node with a database, a directory and a fixed key, and must set the relay list
 * before it publishes. Within a test the node keeps its state, so a later publish sees the cache
 * and meta values of the earlier ones and the order of the steps matters. The path in the relay's
 * URL picks how relay.mjs answers, for example by demanding 16 bits or by refusing.
 */
#include "actions/publish.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "../relay/relay_test_util.hpp"
#include "crypto/pow.hpp"
#include "db/meta.hpp"
#include "util/fs.hpp"
#include "util/time.hpp"

using tw::test::PeerProcess;

namespace {

// The member order matters: dir takes its path from t, so t has to be initialized first. The cache
// file pow-cache.json is looked for in this same directory.
struct PublishNode {
  tw::test::TestDb t;
  std::filesystem::path dir = t.dir.path();
  tw::KeyPair keys = tw::test::test_keys(5);

  // Empties the public list and then fills it, so a test can call this again to switch relays.
  // ASSERT_ returns only from this helper, not from the test that called it.
  void relays(const std::vector<std::string>& urls) {
    ASSERT_TRUE(tw::relays_replace(t.db, {}, "public").ok());
    ASSERT_TRUE(tw::relays_replace(t.db, urls, "public").ok());
  }
  // Tests pass nullopt to ask for no proof of work, 0 to leave the number of bits to the relays'
  // demand, and a positive number to mine that many at once. The tag t=x is fixed here; the
  // planted cache test has to hash the very same tag to hit the entry.
  tw::Result<tw::PublishReport> publish(uint64_t kind, std::string content, std::optional<uint32_t> bits,
                                        bool cache = true) {
    tw::PublishOptions o;
    o.pow_bits = bits;
    o.use_cache = cache;
    return tw::sign_and_publish_event(t.db, dir, keys, kind, {{"t", "x"}}, std::move(content), o);
  }
  int64_t events_rows() {
    auto st = t.db.prepare("SELECT COUNT(*) FROM events");
    // The step must run before the column is read. COUNT gives one row even for an empty table, so
    // a missing row here is an error and not a zero.
    EXPECT_TRUE(*st->step());
    return st->i64(0);
  }
};

}  // namespace

TEST(SignedPublish, PublishesStoresAndReportsWithoutProofOfWork) {
  PublishNode n;
  PeerProcess relay("real-relay.mjs");
  n.relays({relay.url()});
  auto r = n.publish(1, "привет", std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->publishedCount, 1u);
  EXPECT_EQ(r->readBackCount, 1u);
  EXPECT_EQ(r->pow.note, "PoW не требовался");
  EXPECT_EQ(r->event.tags, (tw::Tags{{"t", "x"}}));
  EXPECT_EQ(r->summary, "подписано и опубликовано: 1 из 1 релеев; чтение обратно подтверждено на 1; PoW не требовался");
  EXPECT_EQ(tw::meta_get(n.t.db, "last_event_id").value_or(""), r->event.id);
  // A kind 1 event is no profile, so the profile's publish time stays unset; kind 0 sets it, as
  // the refused card test shows. The bits are not remembered either, since no work was asked for.
  EXPECT_FALSE(tw::meta_get(n.t.db, "profile_publish_at"));
  EXPECT_FALSE(tw::meta_get(n.t.db, "pow_bits"));
  auto st = n.t.db.prepare("SELECT kind, author, tags, created_at FROM events WHERE id = ?1");
  st->bind(1, r->event.id);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0), "1");
  EXPECT_EQ(st->text(1), tw::pubkey_hex(n.keys));
  EXPECT_EQ(st->text(2), "[[\"t\",\"x\"]]");
  // The event carries its time in Unix seconds while the row keeps it as RFC 3339 text, hence the
  // conversion before comparing.
  EXPECT_EQ(st->text(3), tw::rfc3339(static_cast<int64_t>(r->event.created_at)));
  // The printed form: PowInfo with detectedBits null, merge null.
  tw::Json v = tw::to_generic(tw::to_json(*r));
  EXPECT_TRUE(v["merge"].is_null());
  EXPECT_TRUE(v["pow"]["detectedBits"].is_null());
  EXPECT_EQ(v["event"]["id"], r->event.id);
  EXPECT_EQ(v["relays"][0]["readBackId"], r->event.id);
}

TEST(SignedPublish, ProofOfWorkCacheReuseAndExpiry) {
  PublishNode n;
  PeerProcess relay("real-relay.mjs");
  n.relays({relay.url()});
  auto first = n.publish(1, "card", 8);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_FALSE(first->pow.cached);
  // At least 8, not exactly 8: mining stops at the first id that meets the target, and that id may
  // happen to have more zero bits.
  EXPECT_GE(tw::leading_zero_bits(first->event.id), 8u);
  EXPECT_EQ(tw::meta_get(n.t.db, "pow_bits").value_or(""), "8");
  // Only the start of the note is compared, because the mining time that follows differs from run
  // to run.
  EXPECT_EQ(first->pow.note.rfind("PoW 8 бит, майнинг ", 0), 0u) << first->pow.note;

  auto again = n.publish(1, "card", 8);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->pow.cached);
  EXPECT_EQ(again->pow.miningMs, 0u);
  // The id covers the creation time and the nonce, so an equal id shows that the cached event was
  // sent again as it was, not signed anew.
  EXPECT_EQ(again->event.id, first->event.id);
  EXPECT_EQ(again->pow.note, "PoW 8 бит из кэша (без майнинга)");

  // More bits wanted than cached: mined anew.
  auto more = n.publish(1, "card", 10);
  ASSERT_TRUE(more.ok());
  EXPECT_FALSE(more->pow.cached);
  EXPECT_NE(more->event.id, first->event.id);

  // A cache entry older than 600 s is not used.
  auto cache = tw::read_pow_cache(n.dir);
  ASSERT_TRUE(cache);
  // The entry was written by the 10-bit publish above and matches the next request in content and
  // bits, so its age, one second past the limit, is the only thing that can rule it out.
  cache->createdAt = tw::unix_now() - 601;
  ASSERT_TRUE(tw::write_pow_cache(n.dir, *cache).ok());
  auto old = n.publish(1, "card", 10);
  ASSERT_TRUE(old.ok());
  EXPECT_FALSE(old->pow.cached);

  // A broken cache file only means mining.
  ASSERT_TRUE(tw::write_file_atomic(n.dir / "pow-cache.json", "{\"bits\": \"x\"").ok());
  auto broken = n.publish(1, "card", 10);
  ASSERT_TRUE(broken.ok()) << broken.error();
  EXPECT_FALSE(broken->pow.cached);
  auto text = tw::read_file(n.dir / "pow-cache.json");
  // The broken text has been replaced by a freshly written, indented file, so the next publish can
  // use the cache again.
  EXPECT_EQ(text->rfind("{\n  \"contentHash\": ", 0), 0u) << *text;
}

// Each planted entry has the right content hash, the right bits and a fresh time, so the lookup
// accepts it and only a check of the event itself can turn it down. The publish must then succeed
// with a newly mined event, and the debug line must name the reason.
TEST(SignedPublish, PlantedCacheEventIsMinedAfresh) {
  PublishNode n;
  PeerProcess relay("real-relay.mjs");
  n.relays({relay.url()});
  const std::string own = tw::pubkey_hex(n.keys);
  const tw::Tags tags{{"t", "x"}};
  const uint64_t at = static_cast<uint64_t>(tw::unix_now());
  auto mined = [&](const tw::KeyPair& k, std::string content) {
    return tw::sign_event_pow(k, 1, tags, std::move(content), at, 8)->event;
  };
  tw::Event genuine = mined(n.keys, "card");
  tw::Event bad_sig = genuine;
  // Swaps the first digit for a different one that is still valid hex, so the signature stays well
  // formed but no longer verifies.
  bad_sig.sig[0] = bad_sig.sig[0] == 'a' ? 'b' : 'a';
  tw::Event bad_id = genuine;
  bad_id.id = mined(n.keys, "other").id;  // enough zero bits, yet not this event's id
  tw::Event no_nonce = tw::sign_event(n.keys, 1, tags, "card", at);
  struct Case {
    const char* name;
    tw::Event planted;
    const char* why;  // in the debug line
  };
  // Each event differs from the genuine one in the one respect its reason names, so a check that
  // is dropped or reordered shows up as a wrong reason.
  const Case cases[] = {
      {"another key's event", mined(tw::test::test_keys(9), "card"), "чужой ключ"},
      {"our own older event of other content", mined(n.keys, "old card"), "другое содержимое"},
      {"a signature that does not verify", bad_sig, "подпись неверна"},
      {"an id that is not the event's", bad_id, "id не совпадает"},
      {"bits the event does not have", no_nonce, "нет тега nonce"},
  };
  ::setenv("VOZIROVE_RUDIR_UDAREZ", "1", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tw::PowCacheFile planted{tw::publish_content_hash(own, 1, tags, "card"), 8, tw::unix_now(), c.planted};
    // Written anew in every round, because the publish of the round before mined a good event and
    // stored it in the cache.
    ASSERT_TRUE(tw::write_pow_cache(n.dir, planted).ok());
    testing::internal::CaptureStderr();
    auto r = n.publish(1, "card", 8);
    // The capture ends before the first ASSERT_, so a failing publish cannot leave stderr
    // redirected for the tests that follow.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->pow.cached);
    EXPECT_EQ(r->event.pubkey, own);
    EXPECT_EQ(r->event.content, "card");
    EXPECT_TRUE(tw::verify_event(r->event).ok());
    EXPECT_GE(tw::leading_zero_bits(r->event.id), 8u);
    EXPECT_NE(err.find(std::string("[dbg] pow-cache.json: событие не подходит (") + c.why), std::string::npos) << err;
  }
  ::unsetenv("VOZIROVE_RUDIR_UDAREZ");

  // The genuine event, as an earlier version wrote it, still serves.
  ASSERT_TRUE(tw::write_pow_cache(n.dir, {tw::publish_content_hash(own, 1, tags, "card"), 8, tw::unix_now(), genuine})
                  .ok());
  auto reused = n.publish(1, "card", 8);
  ASSERT_TRUE(reused.ok()) << reused.error();
  EXPECT_TRUE(reused->pow.cached);
  EXPECT_EQ(reused->event.id, genuine.id);
}

TEST(SignedPublish, AdaptiveRetryOnDemandWithinTheCap) {
  PublishNode n;
  PeerProcess relay("relay.mjs");
  // Without proof of work an id meets 16 bits by chance once in 65536 publishes.
  n.relays({relay.url("/pow?bits=16"), relay.url("/pow?bits=16&x=2")});
  auto r = n.publish(1, "demand", 0);
  ASSERT_TRUE(r.ok()) << r.error();
  // The first attempt goes out without work and is refused with a demand for 16 bits; the second
  // is mined to 16 and both relays take it. The bits then land in meta for later use. The extra
  // x=2 only makes the second URL distinct.
  EXPECT_EQ(r->pow.attempts, 2u);
  EXPECT_EQ(r->pow.detectedBits, 16u);
  EXPECT_EQ(r->pow.bits, 16u);
  EXPECT_EQ(r->publishedCount, 2u);
  EXPECT_GE(tw::leading_zero_bits(r->event.id), 16u);
  EXPECT_EQ(tw::meta_get(n.t.db, "pow_bits").value_or(""), "16");

  // A lower demand than the bits used: one publish, the demand reported.
  n.relays({relay.url("/okfalse?reason=pow:%20%D1%82%D1%80%D0%B5%D0%B1%D1%83%D0%B5%D1%82%D1%81%D1%8F%204")});
  // The relay asks for 4 bits though 8 were already spent, so mining again would not help: there
  // is one attempt, and the call succeeds with zero relays published.
  auto low = n.publish(1, "demand low", 8);
  ASSERT_TRUE(low.ok()) << low.error();
  EXPECT_EQ(low->pow.attempts, 1u);
  EXPECT_EQ(low->pow.detectedBits, 4u);
  EXPECT_EQ(low->publishedCount, 0u);
}

// The demand of 40 bits is over the cap of 28, so the call fails after the first refusal and
// leaves the events table and the meta values as they were.
TEST(SignedPublish, DemandAboveTheCapAndImpossibleBitsStoreNothing) {
  PublishNode n;
  PeerProcess relay("relay.mjs");
  n.relays({relay.url("/pow?bits=40")});
  auto rows_before = n.events_rows();
  auto r = n.publish(1, "too much", 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "релеи требуют доказательство работы 40 бит — больше предела 28 бит (настройка pow_bits_max); "
            "событие не опубликовано повторно и не сохранено");
  EXPECT_EQ(n.events_rows(), rows_before);
  EXPECT_FALSE(tw::meta_get(n.t.db, "pow_bits"));
  EXPECT_FALSE(tw::meta_get(n.t.db, "last_publish_at"));

  // An event id is a SHA-256 hash of 256 bits, so 257 leading zero bits can never be reached and
  // the request has to fail instead of mining forever.
  auto impossible = n.publish(1, "x", 257);
  ASSERT_FALSE(impossible.ok());
  EXPECT_EQ(impossible.error(), "доказательство работы: 257 бит недостижимо (не больше 256)");
}

TEST(SignedPublish, RefusedCardStillRecordsTheMergeBase) {
  PublishNode n;
  PeerProcess relay("relay.mjs");
  n.relays({relay.url("/okfalse")});
  // Only the worker part of the tarnwick object is kept as the merge base; the outer name and the
  // key "other" must not get into last_published_cards.
  std::string content = R"({"name":"x","tarnwick":{"worker":{"headline":"h"},"other":1}})";
  auto r = n.publish(0, content, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->publishedCount, 0u);
  EXPECT_EQ(tw::meta_get(n.t.db, "profile_publish_relays").value_or(""), "0");
  EXPECT_EQ(tw::meta_get(n.t.db, "last_published_cards").value_or(""), R"({"worker":{"headline":"h"}})");
  EXPECT_TRUE(tw::meta_get(n.t.db, "profile_publish_at"));
  EXPECT_FALSE(std::filesystem::exists(n.dir / "pow-cache.json"));
  // A refusal by the relay still stores the event, unlike a demand above the cap. The relay count
  // of 0 in meta is what tells such a card from a published one.
  EXPECT_EQ(n.events_rows(), 1);

  // No write relay at all.
  ASSERT_TRUE(tw::relays_replace(n.t.db, {}, "public").ok());
  // With no relay to write to the call fails outright; a report of zero published relays is kept
  // for relays that were asked and refused.
  auto none = n.publish(1, "x", std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), tw::kNoWriteRelays);
}
