// The staged poll of one relay for items addressed to the own key (access requests, grants):
// a gift-wrap poll (only with a key) and an open poll of plain events side by side on one
// connection (the relay's NIP-42 challenge answered when the key is there), within the stages'
// whole time, each asked again with the next stage's limit until it answers. A poll answers when
// each of its pages ends with EOSE: a page cut by its time-out, a CLOSED or a failure is no
// answer. The relay has answered only when every poll asked of it answered (a gift-wrap poll
// refused while the open poll answered leaves the relay unanswered with the gift-wrap reason,
// the items read kept).
// Items are handed on page by page as they arrive (the fan-out over the relays is in
// relay/poll_fanout.hpp).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "crypto/event.hpp"
#include "crypto/keys.hpp"
#include "nip59/gift_wrap.hpp"
#include "peer/ids.hpp"
#include "relay/connection.hpp"
#include "relay/fetch.hpp"
#include "relay/poll_fanout.hpp"
#include "relay/read_session.hpp"
#include "relay/relays.hpp"
#include "relay/wrap_pages.hpp"
#include "util/json.hpp"

namespace tw {

struct PollContext {
  const KeyPair* keys = nullptr;  // none: only the open poll runs
  std::string own;                // own public key, 64 hex
  WrapMarks wrap_marks;           // where each relay's gift-wrap polls stand (wrap_pages)
  RefusalLog* refusals = nullptr;  // items refused for their ids; none: dropped unnamed
};

// What a journal fetch did.
struct JournalFetchReport {
  uint64_t items = 0;                 // items kept and stored
  std::vector<std::string> warnings;  // relays that answered but left older wraps unread
  std::vector<std::string> refused;   // items refused at receipt, named
  uint64_t relays = 0;                // relays polled
  std::vector<RelayMiss> unanswered;  // those of them that did not answer
};

// The item when `check` passes its ids; else none, its refusal named in the context's log.
template <class Item, class Check>
std::optional<Item> receipt_checked(std::optional<Item> item, const PollContext& ctx, std::string_view what,
                                    std::string_view sender, Check&& check) {
  if (!item) return item;
  auto ok = check(item->payload);
  if (ok) return item;
  if (ctx.refusals) ctx.refusals->add(refusal_text(what, sender, item->event.id, ok.error()));
  return std::nullopt;
}

template <class Item>
struct PollRoads {
  uint64_t plain_kind = 0;
  const char* open_label = "";  // prefix of an open-poll failure
  // A wrap's rumor, or a plain event, turned into an item; none skips it.
  std::function<std::optional<Item>(const UnwrappedRumor&, const Event& wrap)> from_wrap;
  std::function<std::optional<Item>(const Event&)> from_plain;
};

template <class Item>
RelayPollOutcome<Item> poll_relay_staged(const std::vector<PollStage>& stages, const PollContext& ctx,
                                         const std::string& url, const PollRoads<Item>& roads,
                                         const ItemSink<Item>& sink) {
  RelayPollOutcome<Item> out;
  out.url = url;
  const StagePlan plan{stages, RelayClock::now()};
  // Both polls share one connection and the stages' whole time; each is asked again (the next
  // stage's limit) until it answers. A poll asked again hands on only what it had not handed on.
  bool wrap_done = ctx.keys == nullptr, open_done = false;
  std::string wrap_error, open_error;
  std::atomic<uint64_t> handed{0};
  std::unordered_set<std::string> wraps_seen;
  WrapRelayMarks marks = ctx.wrap_marks.of(url);
  auto hand_on = [&](std::vector<Item>&& items) {
    if (items.empty()) return;
    handed += items.size();
    sink(std::move(items));
  };
  KeySource key(ctx.keys);
  ReadSession session(url, AuthPolicy::Private, ctx.keys ? &key : nullptr);
  std::vector<StagedQuery> open(1);
  open[0].filter = Json{{"kinds", Json::array({roads.plain_kind})}, {"#p", Json::array({ctx.own})}};
  open[0].stage_limit = true;
  open[0].sink = [&](std::vector<FetchedEvent>&& events) {
    std::vector<Item> items;
    for (const auto& fe : events) {
      if (!fe.verified) continue;
      if (auto item = roads.from_plain(fe.event)) items.push_back(std::move(*item));
    }
    hand_on(std::move(items));
  };
  if (stages.empty()) return out;
  StagedReads open_reads(session, open, plan);
  auto on_end = [&](std::size_t sub) { open_reads.ended(sub); };
  for (std::size_t k = 0; k < stages.size() && !wrap_done; ++k) {
    if (k > 0 && !time_left(plan.start, plan.total())) break;
    try {
      Json filter{{"kinds", Json::array({1059})}, {"#p", Json::array({ctx.own})}, {"limit", stages[k].limit}};
      WrapPollLimits limits;
      limits.page_timeout = plan.total();
      limits.first_by = plan.end();
      WrapPaging pages;
      auto page_sink = [&](std::vector<FetchedEvent>&& events) {
        std::vector<Item> items;
        for (const auto& fe : events) {
          if (!wraps_seen.insert(fe.event.id).second) continue;
          auto rumor = gift_unwrap(*ctx.keys, fe.event);
          if (!rumor) continue;
          if (auto item = roads.from_wrap(*rumor, fe.event)) items.push_back(std::move(*item));
        }
        events.clear();
        hand_on(std::move(items));
      };
      auto got = session_poll_wrap_pages(session, filter, marks, limits, page_sink, pages, on_end);
      if (!got) {
        wrap_error = "gift wrap: " + got.error();
        continue;
      }
      // The next stage goes on from what this one read with EOSE.
      marks = pages.marks;
      out.paging = pages;
      out.wrap_limit = stages[k].limit;
      if (auto miss = wrap_paging_miss(pages)) {
        wrap_error = std::move(*miss);
        continue;
      }
      wrap_done = true;
    } catch (...) {
      wrap_error = "gift wrap: сбой опроса";
    }
  }
  try {
    open_reads.finish();
  } catch (...) {
    open[0].failed = "сбой опроса";
  }
  open_done = open[0].answered;
  if (!open_done) open_error = std::string(roads.open_label) + ": " + (open[0].failed ? *open[0].failed : open[0].miss);
  out.items = handed.load();
  out.elapsedMs = ms_since(plan.start);
  std::string error;
  if (!wrap_done) error = wrap_error;
  if (!open_done) error += (error.empty() ? "" : "; ") + open_error;
  // A gift-wrap poll that did not answer keeps the relay's marks where they were.
  if (!wrap_done) out.paging.reset();
  if (!error.empty()) out.error = std::move(error);
  return out;
}

}  // namespace tw
