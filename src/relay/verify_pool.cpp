/*
 * Spreads event checks over worker threads that share one locked queue. check() counts a job into
 * its batch's state and queues it, a thread in run() takes it, and work() sets the flags and
 * lowers the count that Batch::wait() sleeps on. Batch and jobs hold that state by shared_ptr, so
 * a worker finishing its last job does not depend on the Batch still being alive.
 */
#include "relay/verify_pool.hpp"

#include <algorithm>
#include <exception>

namespace tw {

struct VerifyPool::Batch::State {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t pending = 0;
};

VerifyPool::Batch::Batch() : state_(std::make_shared<State>()) {}

VerifyPool::Batch::~Batch() { wait(); }

void VerifyPool::Batch::wait() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->pending == 0; });
}

VerifyPool::VerifyPool(std::size_t threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::exception&) {
      break;
    }
  }
}

VerifyPool::~VerifyPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  threads_.clear();  // joins
}

void VerifyPool::work(Job& job) noexcept {
  for (FetchedEvent* fe : job.events) {
    try {
      fe->verified = verify_event(fe->event).ok();
    } catch (...) {
      fe->verified = false;
    }
  }
  std::lock_guard lock(job.state->mu);
  if (--job.state->pending == 0) job.state->cv.notify_all();
}

void VerifyPool::check(std::vector<FetchedEvent*> events, Batch& batch) {
  if (events.empty()) return;
  Job job{std::move(events), batch.state_};
  {
    // Counted before queueing: otherwise a fast worker could decrement pending from 0 and wrap it.
    std::lock_guard lock(job.state->mu);
    ++job.state->pending;
  }
  if (!threads_.empty()) {
    try {
      std::lock_guard lock(mu_);
      // A push_back that throws leaves job unmoved, so work(job) below still has its events.
      queue_.push_back(std::move(job));
      cv_.notify_one();
      return;
    } catch (const std::exception&) {
      // No room in the queue: checked here instead.
    }
  }
  work(job);
}

void VerifyPool::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Stopping alone does not end the thread: queued jobs are drained first, so their batches
      // still get their wake-up.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    work(job);
  }
}

}  // namespace tw
