#include "relay/verify_pool.hpp"

#include <gtest/gtest.h>

#include "relay_test_util.hpp"

namespace {

// Valid events and the ways a relay can serve a bad one.
std::vector<tw::Event> mixed_events() {
  tw::KeyPair k = tw::test::test_keys(9);
  std::vector<tw::Event> out;
  for (int i = 0; i < 40; ++i) {
    tw::Event ok = tw::sign_event(k, 0, {{"t", "tarnwick"}}, "{\"n\":" + std::to_string(i) + "}", 1000 + i);
    tw::Event forged = ok;
    forged.sig[10] = forged.sig[10] == '0' ? '1' : '0';
    tw::Event edited = ok;
    edited.content += " ";
    tw::Event bad_id = ok;
    bad_id.id = "zz";
    tw::Event bad_key = ok;
    bad_key.pubkey = std::string(64, 'f');
    tw::Event short_sig = ok;
    short_sig.sig.resize(20);
    for (auto* e : {&ok, &forged, &edited, &bad_id, &bad_key, &short_sig}) out.push_back(*e);
  }
  return out;
}

}  // namespace

TEST(VerifyPool, SameVerdictsAsVerifyEventFromManyThreads) {
  const std::vector<tw::Event> events = mixed_events();
  std::vector<bool> want;
  for (const auto& e : events) want.push_back(tw::verify_event(e).ok());
  ASSERT_NE(std::count(want.begin(), want.end(), true), 0);
  ASSERT_NE(std::count(want.begin(), want.end(), false), 0);

  for (std::size_t threads : {1u, 3u, 0u}) {
    tw::VerifyPool pool(threads);
    // Three submitters, as the relay threads of one sync, each with its own batch; the
    // flags start opposite to the verdict so an event left unchecked shows.
    std::vector<std::vector<tw::FetchedEvent>> lists(3);
    {
      std::vector<std::jthread> submitters;
      for (auto& list : lists) {
        for (std::size_t i = 0; i < events.size(); ++i) list.push_back({events[i], !want[i]});
        submitters.emplace_back([&pool, &list] {
          tw::VerifyPool::Batch batch;
          std::vector<tw::FetchedEvent*> group;
          for (auto& fe : list) {
            group.push_back(&fe);
            if (group.size() == 7) pool.check(std::exchange(group, {}), batch);
          }
          pool.check(std::move(group), batch);
        });  // the batch waits as it goes out of scope
      }
    }
    for (const auto& list : lists)
      for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].verified, want[i]) << threads << " / " << i;
  }
}
