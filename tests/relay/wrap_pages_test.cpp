#include "relay/wrap_pages.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "db/meta.hpp"
#include "relay_test_util.hpp"

using tw::FetchedEvent;
using tw::Json;

namespace {

// A relay's wraps as a REQ with limit and until sees them: newest first, ties by id.
struct PagedRelay {
  std::vector<FetchedEvent> held;
  bool honours_until = true;
  int fail_on_call = 0;  // 1-based; 0: never
  std::vector<Json> filters;
  std::vector<bool> later;

  void add(const std::string& id, uint64_t created_at) {
    FetchedEvent fe;
    fe.event.id = id;
    fe.event.created_at = created_at;
    fe.verified = true;
    held.push_back(fe);
  }
  tw::Result<std::vector<FetchedEvent>> page(const Json& f, bool is_later) {
    filters.push_back(f);
    later.push_back(is_later);
    if (static_cast<int>(filters.size()) == fail_on_call) return tw::err("таймаут чтения 4000 мс: релей не прислал EOSE");
    std::vector<FetchedEvent> match;
    for (const auto& fe : held)
      if (!honours_until || !f.contains("until") || fe.event.created_at <= f["until"].get<uint64_t>())
        match.push_back(fe);
    std::sort(match.begin(), match.end(), [](const FetchedEvent& a, const FetchedEvent& b) {
      return a.event.created_at != b.event.created_at ? a.event.created_at > b.event.created_at
                                                      : a.event.id < b.event.id;
    });
    match.resize(std::min<std::size_t>(match.size(), f["limit"].get<std::size_t>()));
    return match;
  }
  tw::Result<std::vector<FetchedEvent>> fetch(std::optional<int64_t> floor, tw::WrapPaging& paging,
                                              uint32_t bound = tw::kWrapPageBound) {
    Json filter{{"kinds", Json::array({1059})}, {"limit", 200}};
    return tw::fetch_wrap_pages(
        filter, floor, [this](const Json& f, bool l) { return page(f, l); }, paging, bound);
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
    EXPECT_TRUE(std::is_sorted(got->begin(), got->end(), [](const FetchedEvent& a, const FetchedEvent& b) {
      return a.event.created_at > b.event.created_at;
    }));
    EXPECT_EQ(paging.pages, c.pages) << c.name;
    EXPECT_TRUE(paging.complete) << c.name;
    EXPECT_EQ(tw::wrap_paging_warning("ws://r", paging, 200), "");
    EXPECT_EQ(r.later, (std::vector<bool>{false, true, true})) << c.name;
    EXPECT_FALSE(r.filters[0].contains("until"));
  }
  // A full second of wraps is stepped past: the page after it asks for the second before.
  PagedRelay r = flooded(450, 2000);
  tw::WrapPaging paging;
  ASSERT_TRUE(r.fetch(std::nullopt, paging).ok());
  EXPECT_EQ(r.filters[1]["until"], 2000);
  EXPECT_EQ(r.filters[2]["until"], 1999);
}

TEST(WrapPages, StopsAtTheFloorAShortPageOrTheBound) {
  {  // the previous poll's floor lies inside the first page: nothing more is asked
    PagedRelay r = flooded(450);
    tw::WrapPaging paging;
    auto got = r.fetch(1300, paging);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(r.filters.size(), 1u);
    EXPECT_TRUE(paging.complete);
    EXPECT_FALSE(has_id(*got, "genuine"));
  }
  {  // a floor below the first page pages on until a page reaches it
    PagedRelay r = flooded(450);
    tw::WrapPaging paging;
    ASSERT_TRUE(r.fetch(1100, paging).ok());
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
              "не прочитаны\n");
  }
}

TEST(WrapPages, FailedOrIgnoredLaterPagesKeepWhatCameBefore) {
  {
    PagedRelay r = flooded(450);
    r.fail_on_call = 1;
    tw::WrapPaging paging;
    auto got = r.fetch(std::nullopt, paging);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "таймаут чтения 4000 мс: релей не прислал EOSE");
  }
  {
    PagedRelay r = flooded(450);
    r.fail_on_call = 2;
    tw::WrapPaging paging;
    auto got = r.fetch(std::nullopt, paging);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->size(), 200u);
    EXPECT_FALSE(paging.complete);
    EXPECT_EQ(tw::wrap_paging_warning("ws://r", paging, 200),
              "предупреждение: релей ws://r: gift wrap, страница 2: таймаут чтения 4000 мс: релей не прислал EOSE; "
              "более ранние обёртки не прочитаны\n");
  }
  {  // a relay that answers every page with its newest wraps
    PagedRelay r = flooded(450);
    r.honours_until = false;
    tw::WrapPaging paging;
    auto got = r.fetch(std::nullopt, paging);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(r.filters.size(), 2u);
    EXPECT_FALSE(paging.complete);
    EXPECT_NE(tw::wrap_paging_warning("ws://r", paging, 200).find("страница 2: релей не учитывает until"),
              std::string::npos);
  }
}

TEST(WrapPages, PreviousPollsPerReaderAndRelay) {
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
}

}  // namespace
