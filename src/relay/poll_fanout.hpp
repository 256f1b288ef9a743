// The fan-out of one poll over several relays: one scoped thread per relay, joined before
// return, each handing its items on as they arrive while the calling thread handles them, one
// batch at a time.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/wrap_pages.hpp"

namespace tw {

template <class Item>
struct RelayPollOutcome {
  std::string url;
  uint64_t elapsedMs = 0;
  uint64_t items = 0;                // handed on
  std::optional<std::string> error;  // set when the relay did not answer
  std::optional<WrapPaging> paging;  // the gift-wrap poll that answered, when one ran
  uint64_t wrap_limit = 0;           // its page size
};

// A relay that did not answer a read, and what it said instead (the address as stored: hide its
// user information before it is shown).
struct RelayMiss {
  std::string url;
  std::string error;
};

// The relays of `outcomes` that did not answer, in relay order.
template <class Item>
std::vector<RelayMiss> relays_unanswered(const std::vector<RelayPollOutcome<Item>>& outcomes) {
  std::vector<RelayMiss> out;
  for (const auto& o : outcomes)
    if (o.error) out.push_back(RelayMiss{o.url, *o.error});
  return out;
}

// Takes the items of one page, as it arrives.
template <class Item>
using ItemSink = std::function<void(std::vector<Item>&&)>;

// One poll per relay, `poll_one(url, sink)`: scoped threads joined before returning, or one
// after another on a single thread when the caller asks (`one_by_one`). Meanwhile the calling thread runs
// `handle` on every batch of items the polls hand on, one batch at a time. Outcomes in relay
// order.
template <class Item, class PollOne>
std::vector<RelayPollOutcome<Item>> poll_relays(const std::vector<std::string>& urls, PollOne poll_one,
                                                const std::function<void(std::vector<Item>&)>& handle,
                                                bool one_by_one) {
  std::vector<RelayPollOutcome<Item>> out(urls.size());
  BatchHandoff<std::vector<Item>> handoff(urls.size());
  const ItemSink<Item> sink = [&](std::vector<Item>&& items) { handoff.deliver(std::move(items)); };
  auto body = [&](std::size_t i) noexcept {
    try {
      out[i] = poll_one(urls[i], sink);
    } catch (...) {
      out[i].url = urls[i];
      out[i].error = "поток опроса релея завершился с ошибкой";
    }
    handoff.producer_done();
  };
  std::vector<std::jthread> threads;
  auto start = [&](auto fn) {
    try {
      threads.emplace_back(std::move(fn));
      return true;
    } catch (...) {
      return false;
    }
  };
  if (one_by_one) {
    if (!start([&] {
          for (std::size_t i = 0; i < urls.size(); ++i) body(i);
        })) {
      for (std::size_t i = 0; i < urls.size(); ++i) {
        out[i].url = urls[i];
        out[i].error = "поток опроса релея не запущен";
        handoff.producer_done();
      }
    }
  } else {
    threads.reserve(urls.size());
    for (std::size_t i = 0; i < urls.size(); ++i) {
      if (!start([&body, i] { body(i); })) {
        out[i].url = urls[i];
        out[i].error = "поток опроса релея не запущен";
        handoff.producer_done();
      }
    }
  }
  handoff.serve(handle);
  threads.clear();  // joins
  return out;
}

}  // namespace tw
