#include "relay/wrap_pages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "crypto/event.hpp"
#include "db/meta.hpp"
#include "relay_test_util.hpp"

using tw::FetchedEvent;
using tw::Json;

namespace {

// A relay's wraps as a REQ with limit and until sees them: newest first, ties by id.
struct PagedRelay {
  std::vector<FetchedEvent> held;
  bool honours_until = true;
  int fail_on_call = 0;     // 1-based; 0: never
  int no_eose_on_call = 0;  // this page ends by its time-out
  uint64_t wrap_bytes = 100;
  std::vector<Json> filters;
  std::vector<std::string> log;  // "fetch N" and "sink N" in the order they happened

  void add(const std::string& id, uint64_t created_at) {
    FetchedEvent fe;
    fe.event.id = id;
    fe.event.created_at = created_at;
    fe.verified = true;
    held.push_back(fe);
  }
  tw::Result<tw::WrapPage> page(const Json& f, uint64_t max_bytes) {
    filters.push_back(f);
    const int call = static_cast<int>(filters.size());
    log.push_back("fetch " + std::to_string(call));
    if (call == fail_on_call) return tw::err("соединение разорвано");
    std::vector<FetchedEvent> match;
    for (const auto& fe : held)
      if (!honours_until || !f.contains("until") || fe.event.created_at <= f["until"].get<uint64_t>())
        match.push_back(fe);
    std::sort(match.begin(), match.end(), [](const FetchedEvent& a, const FetchedEvent& b) {
      return a.event.created_at != b.event.created_at ? a.event.created_at > b.event.created_at
                                                      : a.event.id < b.event.id;
    });
    match.resize(std::min<std::size_t>(match.size(), f["limit"].get<std::size_t>()));
    tw::WrapPage p;
    p.end = call == no_eose_on_call ? tw::FetchEnd::Timeout : tw::FetchEnd::Eose;
    for (auto& fe : match) {
      p.events.push_back(fe);
      p.bytes += wrap_bytes;
      if (p.bytes > max_bytes) {
        p.end = tw::FetchEnd::Budget;
        break;
      }
    }
    return p;
  }
  // One poll; the wraps handed on, in order.
  tw::Status poll(const tw::WrapRelayMarks& marks, tw::WrapPaging& paging, std::vector<FetchedEvent>& got,
                  tw::WrapPollLimits limits = {}) {
    Json filter{{"kinds", Json::array({1059})}, {"limit", 200}};
    auto fetch = [this](const Json& f, std::chrono::milliseconds, uint64_t max_bytes) { return page(f, max_bytes); };
    auto sink = [&](std::vector<FetchedEvent>&& events) {
      log.push_back("sink " + std::to_string(filters.size()));
      for (auto& e : events) got.push_back(std::move(e));
    };
    return tw::poll_wrap_pages(filter, marks, fetch, sink, limits, paging);
  }
  tw::Result<std::vector<FetchedEvent>> fetch(std::optional<int64_t> polled, tw::WrapPaging& paging,
                                              uint32_t bound = tw::kWrapPageBound) {
    std::vector<FetchedEvent> got;
    tw::WrapPollLimits limits;
    limits.bound = bound;
    TW_CHECK(poll(tw::WrapRelayMarks{polled, std::nullopt}, paging, got, limits));
    return got;
  }
};

bool has_id(const std::vector<FetchedEvent>& events, const std::string& id) {
  return std::any_of(events.begin(), events.end(), [&](const FetchedEvent& fe) { return fe.event.id == id; });
}

// A genuine wrap dated 1000, then `n` flood wraps dated after it (all at `same` when given).
PagedRelay flooded(int n, std::optional<uint64_t> same = std::nullopt) {
  PagedRelay r;
  r.add("genuine", 1000);
  for (int i = 0; i < n; ++i) r.add("flood-" + std::to_string(i), same ? *same : 1001 + i);
  return r;
}

// A previous poll whose floor (minus the spread) lies at `floor`.
int64_t polled_at_floor(int64_t floor) { return floor + tw::kWrapTimeSpread; }

TEST(WrapPages, PagesBackPastAFloodToTheOlderWrap) {
  struct Case {
    const char* name;
    std::optional<uint64_t> same_second;
    std::size_t pages;
    std::size_t events;  // a second full of wraps is stepped past, with what the page left of it
  };
  for (const Case& c : {Case{"spread", std::nullopt, 3, 451}, Case{"one second", 2000, 3, 201}}) {
    PagedRelay r = flooded(450, c.same_second);
    tw::WrapPaging paging;
    auto got = r.fetch(std::nullopt, paging);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    EXPECT_TRUE(has_id(*got, "genuine")) << c.name;
    EXPECT_EQ(got->size(), c.events) << c.name;  // each wrap once
    EXPECT_EQ(paging.pages, c.pages) << c.name;
    EXPECT_TRUE(paging.complete) << c.name;
    EXPECT_EQ(tw::wrap_paging_warning("ws://r", paging, 200), "");
    EXPECT_FALSE(r.filters[0].contains("until"));
    // A complete poll moves the previous poll time and leaves nothing to resume.
    EXPECT_EQ(paging.marks, (tw::WrapRelayMarks{paging.started_at, std::nullopt})) << c.name;
  }
  // A full second of wraps is stepped past: the page after it asks for the second before.
  PagedRelay r = flooded(450, 2000);
  tw::WrapPaging paging;
  ASSERT_TRUE(r.fetch(std::nullopt, paging).ok());
  EXPECT_EQ(r.filters[1]["until"], 2000);
  EXPECT_EQ(r.filters[2]["until"], 1999);
}

TEST(WrapPages, EachPageIsHandedOnBeforeTheNextIsAsked) {
  PagedRelay r = flooded(450);
  tw::WrapPaging paging;
  std::vector<FetchedEvent> got;
  ASSERT_TRUE(r.poll({}, paging, got).ok());
  EXPECT_EQ(r.log, (std::vector<std::string>{"fetch 1", "sink 1", "fetch 2", "sink 2", "fetch 3", "sink 3"}));
  EXPECT_EQ(got.size(), 451u);
}

TEST(WrapPages, StopsAtTheFloorAShortPageOrTheBound) {
  {  // the previous poll's floor lies inside the first page: nothing more is asked
    PagedRelay r = flooded(450);
    tw::WrapPaging paging;
    auto got = r.fetch(polled_at_floor(1300), paging);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(r.filters.size(), 1u);
    EXPECT_TRUE(paging.complete);
    EXPECT_FALSE(has_id(*got, "genuine"));
  }
  {  // a floor below the first page pages on until a page reaches it
    PagedRelay r = flooded(450);
    tw::WrapPaging paging;
    ASSERT_TRUE(r.fetch(polled_at_floor(1100), paging).ok());
    EXPECT_EQ(r.filters.size(), 2u);
    EXPECT_TRUE(paging.complete);
  }
  {  // a page that is not full is the relay's last
    PagedRelay r = flooded(150);
    tw::WrapPaging paging;
    auto got = r.fetch(std::nullopt, paging);
    EXPECT_EQ(r.filters.size(), 1u);
    EXPECT_TRUE(has_id(*got, "genuine"));
  }
  {  // the bound ends the paging and is reported
    PagedRelay r = flooded(450);
    tw::WrapPaging paging;
    auto got = r.fetch(std::nullopt, paging, 2);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->size(), 399u);
    EXPECT_FALSE(has_id(*got, "genuine"));
    EXPECT_TRUE(paging.bound_hit);
    EXPECT_FALSE(paging.complete);
    EXPECT_EQ(tw::wrap_paging_warning("ws://r", paging, 200),
              "предупреждение: релей ws://r: gift wrap — прочитан предел в 2 страниц по 200; более ранние обёртки "
              "не прочитаны");
  }
}

TEST(WrapPages, AStoppedPollIsResumedByTheNextAndCatchesUp) {
  // 450 wraps since the last complete poll, read two pages a poll.
  const int64_t previous = polled_at_floor(900);
  PagedRelay r = flooded(450);
  tw::WrapPollLimits limits;
  limits.bound = 2;
  tw::WrapPaging first;
  std::vector<FetchedEvent> got;
  ASSERT_TRUE(r.poll({previous, std::nullopt}, first, got, limits).ok());
  EXPECT_TRUE(first.bound_hit);
  // The previous poll time stays; where it stopped is kept.
  ASSERT_TRUE(first.marks.resume);
  EXPECT_EQ(first.marks.polled, previous);
  EXPECT_EQ(first.marks.resume->until, 1052);  // the until the third page would have had
  EXPECT_EQ(first.marks.resume->polled, first.started_at);
  EXPECT_FALSE(has_id(got, "genuine"));

  // A new wrap arrives; the next poll goes on from where the first stopped down to the old
  // floor, then reads what is new (down to the stopped poll's time minus the spread).
  r.add("newer", 5000);
  r.filters.clear();
  got.clear();
  tw::WrapPaging second;
  ASSERT_TRUE(r.poll(first.marks, second, got, limits).ok());
  EXPECT_TRUE(has_id(got, "newer"));
  EXPECT_TRUE(has_id(got, "genuine"));
  EXPECT_TRUE(second.complete) << tw::wrap_paging_warning("ws://r", second, 200);
  EXPECT_EQ(second.marks, (tw::WrapRelayMarks{second.started_at, std::nullopt}));
  ASSERT_EQ(r.filters.size(), 2u);
  EXPECT_EQ(r.filters[0]["until"], first.marks.resume->until);
  EXPECT_FALSE(r.filters[1].contains("until"));

  // Stopped again inside the rest: the next stop is kept with the first poll's time.
  PagedRelay big = flooded(900);
  tw::WrapPaging a, b;
  ASSERT_TRUE(big.poll({previous, std::nullopt}, a, got, limits).ok());
  ASSERT_TRUE(big.poll(a.marks, b, got, limits).ok());
  EXPECT_FALSE(b.complete);
  ASSERT_TRUE(b.marks.resume);
  EXPECT_EQ(b.marks.polled, previous);
  EXPECT_EQ(b.marks.resume->polled, a.started_at);
  EXPECT_LT(b.marks.resume->until, a.marks.resume->until);
}

TEST(WrapPages, APageWithoutEoseIsNeverTakenAsTheLast) {
  const int64_t previous = polled_at_floor(500);
  {  // the first page cut by its time-out: handed on, but the previous poll time is kept
    PagedRelay r = flooded(50);
    r.no_eose_on_call = 1;
    tw::WrapPaging paging;
    std::vector<FetchedEvent> got;
    ASSERT_TRUE(r.poll({previous, std::nullopt}, paging, got).ok());
    EXPECT_EQ(got.size(), 51u);
    EXPECT_FALSE(paging.complete);
    EXPECT_EQ(paging.marks, (tw::WrapRelayMarks{previous, std::nullopt}));
    // The poll did not answer: no warning of older wraps, the page and the reason instead.
    EXPECT_EQ(tw::wrap_paging_warning("ws://r", paging, 200), "");
    EXPECT_EQ(tw::wrap_paging_miss(paging), "gift wrap, страница 1: таймаут чтения 10000 мс: релей не прислал EOSE");
    tw::WrapMarks marks;
    EXPECT_EQ(tw::note_wrap_paging(marks, "ws://r", paging, 200), "");
    EXPECT_TRUE(marks.polled.empty() && marks.resume.empty());
  }
  {  // a later page cut or failed: the poll stops where that page began
    for (bool fails : {false, true}) {
      PagedRelay r = flooded(450);
      (fails ? r.fail_on_call : r.no_eose_on_call) = 2;
      tw::WrapPaging paging;
      std::vector<FetchedEvent> got;
      ASSERT_TRUE(r.poll({previous, std::nullopt}, paging, got).ok());
      EXPECT_FALSE(paging.complete);
      EXPECT_EQ(paging.marks.polled, previous);
      ASSERT_TRUE(paging.marks.resume);
      EXPECT_EQ(paging.marks.resume->until, 1251);
      EXPECT_EQ(paging.failed_page, 2u);
      ASSERT_TRUE(tw::wrap_paging_miss(paging));
      EXPECT_EQ(tw::wrap_paging_miss(paging)->rfind("gift wrap, страница 2: ", 0), 0u);
    }
  }
  {  // a first page that fails is the relay's failure
    PagedRelay r = flooded(450);
    r.fail_on_call = 1;
    tw::WrapPaging paging;
    std::vector<FetchedEvent> got;
    auto st = r.poll({}, paging, got);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "соединение разорвано");
  }
  {  // a relay that answers every page with its newest wraps
    PagedRelay r = flooded(450);
    r.honours_until = false;
    tw::WrapPaging paging;
    std::vector<FetchedEvent> got;
    ASSERT_TRUE(r.poll({}, paging, got).ok());
    EXPECT_EQ(r.filters.size(), 2u);
    EXPECT_FALSE(paging.complete);
    EXPECT_NE(tw::wrap_paging_warning("ws://r", paging, 200).find("страница 2: релей не учитывает until"),
              std::string::npos);
  }
}

TEST(WrapPages, TheByteBudgetAndTheDeadlineEndAPoll) {
  {  // 250 bytes a poll at 100 bytes a wrap: the first page is cut after its third wrap
    PagedRelay r = flooded(450);
    tw::WrapPollLimits limits;
    limits.bytes = 250;
    tw::WrapPaging paging;
    std::vector<FetchedEvent> got;
    ASSERT_TRUE(r.poll({}, paging, got, limits).ok());
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(paging.pages, 1u);
    EXPECT_TRUE(paging.budget_hit);
    EXPECT_EQ(paging.marks, tw::WrapRelayMarks{});  // nothing is known to be read in full
    EXPECT_EQ(tw::wrap_paging_warning("ws://r", paging, 200),
              "предупреждение: релей ws://r: gift wrap — прочитан предел опроса в 0 МиБ; более ранние обёртки не "
              "прочитаны");
  }
  {  // a budget of two pages: it stops between pages and keeps where
    PagedRelay r = flooded(450);
    tw::WrapPollLimits limits;
    limits.bytes = 400 * 100;
    tw::WrapPaging paging;
    std::vector<FetchedEvent> got;
    ASSERT_TRUE(r.poll({}, paging, got, limits).ok());
    EXPECT_EQ(paging.pages, 2u);
    EXPECT_TRUE(paging.budget_hit);
    ASSERT_TRUE(paging.marks.resume);
    EXPECT_EQ(paging.marks.resume->until, 1052);
  }
  {  // no time left: no page is asked for
    PagedRelay r = flooded(450);
    tw::WrapPollLimits limits;
    limits.whole = std::chrono::milliseconds(0);
    tw::WrapPaging paging;
    std::vector<FetchedEvent> got;
    ASSERT_TRUE(r.poll({7, std::nullopt}, paging, got, limits).ok());
    EXPECT_TRUE(r.filters.empty());
    EXPECT_TRUE(paging.time_hit);
    EXPECT_EQ(paging.marks, (tw::WrapRelayMarks{7, std::nullopt}));
    EXPECT_NE(tw::wrap_paging_warning("ws://r", paging, 200).find("истекло время опроса"), std::string::npos);
  }
}

TEST(WrapPages, MarksPerReaderAndRelay) {
  tw::test::TestDb t;
  EXPECT_TRUE(tw::wrap_polls_load(t.db, "requests").empty());
  ASSERT_TRUE(tw::wrap_polls_save(t.db, "requests", {{"ws://a", 1700000000}, {"ws://b", 5}}).ok());
  auto polls = tw::wrap_polls_load(t.db, "requests");
  EXPECT_EQ(polls, (std::map<std::string, int64_t>{{"ws://a", 1700000000}, {"ws://b", 5}}));
  EXPECT_TRUE(tw::wrap_polls_load(t.db, "chat").empty());
  EXPECT_EQ(tw::wrap_floor(polls, "ws://a"), 1700000000 - tw::kWrapTimeSpread);
  EXPECT_EQ(tw::wrap_floor(polls, "ws://c"), std::nullopt);
  for (const char* bad : {"", "[1]", "{\"ws://a\":\"1\"}", "{\"ws://a\":18446744073709551615}"}) {
    ASSERT_TRUE(tw::meta_set(t.db, "wraps_polled_grants", bad).ok());
    EXPECT_TRUE(tw::wrap_polls_load(t.db, "grants").empty()) << bad;
  }

  // Poll times stored before resume marks existed read as before, with nothing to resume.
  auto marks = tw::wrap_marks_load(t.db, "requests");
  EXPECT_EQ(marks.polled, polls);
  EXPECT_TRUE(marks.resume.empty());
  marks.set("ws://b", tw::WrapRelayMarks{5, tw::WrapResume{1234, 1700000100}});
  marks.set("ws://gone", tw::WrapRelayMarks{9, tw::WrapResume{1, 2}});
  ASSERT_TRUE(tw::wrap_marks_save(t.db, "requests", marks, {"ws://a", "ws://b"}).ok());
  EXPECT_EQ(tw::meta_get(t.db, "wraps_polled_requests"), R"({"ws://a":1700000000,"ws://b":5})");
  EXPECT_EQ(tw::meta_get(t.db, "wraps_resume_requests"), R"({"ws://b":{"polled":1700000100,"until":1234}})");
  auto again = tw::wrap_marks_load(t.db, "requests");
  EXPECT_EQ(again.of("ws://b"), (tw::WrapRelayMarks{5, tw::WrapResume{1234, 1700000100}}));
  EXPECT_EQ(again.of("ws://gone"), tw::WrapRelayMarks{});
  // A resume entry that does not read is dropped, the others stay.
  ASSERT_TRUE(tw::meta_set(t.db, "wraps_resume_requests", R"({"ws://a":{"until":"1"},"ws://b":{"until":3,"polled":4}})").ok());
  again = tw::wrap_marks_load(t.db, "requests");
  EXPECT_EQ(again.resume, (std::map<std::string, tw::WrapResume>{{"ws://b", {3, 4}}}));
}

TEST(WrapPages, BatchHandoffHandsEveryBatchToTheCallingThread) {
  tw::BatchHandoff<std::vector<int>> handoff(3);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) handoff.deliver(std::vector<int>{t * 10 + i});
      handoff.producer_done();
    });
  const auto caller = std::this_thread::get_id();
  std::vector<int> seen;
  handoff.serve([&](std::vector<int>& b) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    seen.insert(seen.end(), b.begin(), b.end());
  });
  threads.clear();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23}));
}

// Over the scriptable relay: pages as they come off the wire.
TEST(WrapPagesOverARelay, EndlessFullPagesStopAtTheBoundOneAtATime) {
  tw::test::TempDir dir;
  const std::string log = dir.file("relay.log");
  tw::test::PeerProcess relay("relay.mjs", {"--log", log});
  const tw::KeyPair keys = tw::test::test_keys();
  const Json filter{{"kinds", Json::array({1059})}, {"#p", Json::array({tw::pubkey_hex(keys)})}, {"limit", 200}};
  tw::WrapPollLimits limits;
  std::vector<std::size_t> pages;
  auto sink = [&](std::vector<FetchedEvent>&& events) { pages.push_back(events.size()); };
  tw::WrapPaging paging;
  ASSERT_TRUE(tw::relay_poll_wrap_pages(relay.url("/flood"), filter, keys, {}, limits, sink, paging).ok());
  // Handed on page by page, never more than one page at a time.
  EXPECT_EQ(pages, std::vector<std::size_t>(tw::kWrapPageBound, 200));
  EXPECT_TRUE(paging.bound_hit);
  auto reqs = tw::test::logged(log, "REQ");
  ASSERT_EQ(reqs.size(), tw::kWrapPageBound);
  ASSERT_TRUE(paging.marks.resume);
  EXPECT_EQ(paging.marks.resume->until, reqs.back()[2]["until"].get<int64_t>() - 199);
  EXPECT_EQ(paging.marks.polled, std::nullopt);

  // Large wraps: the poll's byte budget cuts the first page and is reported.
  limits.bytes = 1 << 20;
  pages.clear();
  ASSERT_TRUE(
      tw::relay_poll_wrap_pages(relay.url("/flood?size=100000"), filter, keys, {}, limits, sink, paging).ok());
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_LT(pages[0], 12u);
  EXPECT_TRUE(paging.budget_hit);
  EXPECT_EQ(paging.marks, tw::WrapRelayMarks{});
  EXPECT_NE(tw::wrap_paging_warning("ws://r", paging, 200).find("предел опроса в 1 МиБ"), std::string::npos);
}

TEST(WrapPagesOverARelay, AFirstPageWithoutEoseKeepsThePreviousPoll) {
  tw::test::PeerProcess relay("relay.mjs");
  const tw::KeyPair keys = tw::test::test_keys();
  const Json filter{{"kinds", Json::array({1059})}, {"limit", 200}};
  tw::WrapPollLimits limits;
  limits.page_timeout = std::chrono::milliseconds(500);
  tw::WrapPaging paging;
  const tw::WrapRelayMarks before{1700000000, std::nullopt};
  ASSERT_TRUE(tw::relay_poll_wrap_pages(relay.url("/noeose"), filter, keys, before, limits,
                                        [](std::vector<FetchedEvent>&&) {}, paging)
                  .ok());
  EXPECT_FALSE(paging.complete);
  EXPECT_EQ(paging.marks, before);
  EXPECT_EQ(tw::wrap_paging_warning("ws://r", paging, 200), "");
  EXPECT_EQ(tw::wrap_paging_miss(paging), "gift wrap, страница 1: таймаут чтения 500 мс: релей не прислал EOSE");
}

}  // namespace
