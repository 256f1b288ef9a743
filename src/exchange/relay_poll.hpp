// The staged poll of one relay for items addressed to the own key (access requests, grants):
// per stage a gift-wrap poll (only with a key, with authentication) and an open poll of plain
// events (answering the relay's NIP-42 too when the key is there) side by side, each with the
// stage's whole time, each asked again in the next stage until it answers. A poll answers when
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
  const auto first = RelayClock::now();
  // Each poll asked of the relay runs stage by stage until it answers; the relay has answered
  // once every one of them has. A poll asked again hands on only what it had not handed on.
  bool wrap_done = ctx.keys == nullptr, open_done = false;
  std::string wrap_error, open_error;
  std::atomic<uint64_t> handed{0};
  std::unordered_set<std::string> wraps_seen, plain_seen;
  WrapRelayMarks marks = ctx.wrap_marks.of(url);
  auto hand_on = [&](std::vector<Item>&& items) {
    if (items.empty()) return;
    handed += items.size();
    sink(std::move(items));
  };
  for (const auto& stage : stages) {
    // Both polls of a stage run side by side, each with the stage's whole time.
    auto wrap_poll = [&] {
      Json filter{{"kinds", Json::array({1059})}, {"#p", Json::array({ctx.own})}, {"limit", stage.limit}};
      WrapPollLimits limits;
      limits.page_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(stage.timeout);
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
      auto got = relay_poll_wrap_pages(url, filter, *ctx.keys, marks, limits, page_sink, pages);
      if (!got) {
        wrap_error = "gift wrap: " + got.error();
        return;
      }
      // The next stage goes on from what this one read with EOSE.
      marks = pages.marks;
      out.paging = pages;
      out.wrap_limit = stage.limit;
      if (auto miss = wrap_paging_miss(pages)) {
        wrap_error = std::move(*miss);
        return;
      }
      wrap_done = true;
    };
    auto open_poll = [&] {
      Json filter{{"kinds", Json::array({roads.plain_kind})}, {"#p", Json::array({ctx.own})}, {"limit", stage.limit}};
      const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(stage.timeout);
      FetchEnd end = FetchEnd::Timeout;
      std::string closed;
      // With the key a relay asking NIP-42 for it is answered, as for the gift wraps.
      auto got = relay_fetch_open(url, filter, timeout, ctx.keys, end, &closed);
      if (!got) {
        open_error = std::string(roads.open_label) + ": " + got.error();
        return;
      }
      std::vector<Item> items;
      for (const auto& fe : *got) {
        if (!fe.verified || !plain_seen.insert(fe.event.id).second) continue;
        if (auto item = roads.from_plain(fe.event)) items.push_back(std::move(*item));
      }
      hand_on(std::move(items));
      if (end != FetchEnd::Eose) {
        open_error = std::string(roads.open_label) + ": " + fetch_end_text(end, timeout, closed);
        return;
      }
      open_done = true;
    };
    std::jthread open_thread;
    bool open_here = false;
    if (!open_done) {
      try {
        open_thread = std::jthread([&] {
          try {
            open_poll();
          } catch (...) {
            open_error = std::string(roads.open_label) + ": сбой опроса";
          }
        });
      } catch (...) {
        open_here = true;
      }
    }
    try {
      if (!wrap_done) wrap_poll();
    } catch (...) {
      wrap_error = "gift wrap: сбой опроса";
    }
    if (open_here) open_poll();
    if (open_thread.joinable()) open_thread.join();
    if (wrap_done && open_done) break;
  }
  out.items = handed.load();
  out.elapsedMs = ms_since(first);
  std::string error;
  if (!wrap_done) error = wrap_error;
  if (!open_done) error += (error.empty() ? "" : "; ") + open_error;
  // A gift-wrap poll that did not answer keeps the relay's marks where they were.
  if (!wrap_done) out.paging.reset();
  if (!error.empty()) out.error = std::move(error);
  return out;
}

}  // namespace tw
