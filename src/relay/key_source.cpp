/*
 * Derives a key on a worker thread while callers go on, and hands the one result to whoever asks.
 * The worker stores a key or an error text under the mutex and wakes the waiters; get() blocks
 * until then.
 */
#include <fmt/format.h>

#include "relay/fetch.hpp"

namespace tw {

KeySource::KeySource(std::function<Result<KeyPair>()> derive) : deriving_(static_cast<bool>(derive)) {
  if (!derive) return;
  // The derivation runs beside the reads from the start, so that no relay's time-outs wait for it.
  worker_ = std::thread([this, derive = std::move(derive)] {
    std::optional<KeyPair> got;
    std::optional<std::string> failed;
    // An exception leaving a thread's function would end the program, so it becomes a stored
    // error.
    try {
      auto k = derive();
      if (k) got.emplace(std::move(*k));
      else failed = k.error();
    } catch (const std::exception& e) {
      failed = fmt::format("ключ узла не открыт: {}", e.what());
    } catch (...) {
      failed = "ключ узла не открыт";
    }
    std::lock_guard lk(mu_);
    own_ = std::move(got);
    failed_ = std::move(failed);
    done_ = true;
    cv_.notify_all();
  });
}

KeySource::~KeySource() {
  // The worker writes to this object, so destruction waits for the derivation to finish.
  if (worker_.joinable()) worker_.join();
}

Result<const KeyPair*> KeySource::get() {
  if (ready_) return ready_;
  if (!deriving_) return err("ключ узла не открыт");
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return done_; });
  if (own_) return &*own_;
  return Error{failed_.value_or("ключ узла не открыт")};
}

std::string KeySource::identity() const {
  if (ready_) return pubkey_hex(*ready_);
  if (deriving_) return fmt::format("source:{}", static_cast<const void*>(this));
  return {};
}

}  // namespace tw
