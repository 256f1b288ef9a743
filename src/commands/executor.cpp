/*
 * Runs posted jobs on a fixed set of threads that share one locked deque; destruction lets the
 * workers drain it before they are joined.
 */
#include "commands/executor.hpp"

namespace tw::app {

WorkQueue::WorkQueue(std::size_t threads) {
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i)
    workers_.emplace_back([this](std::stop_token st) { run(st); });
}

WorkQueue::~WorkQueue() {
  for (auto& w : workers_) w.request_stop();
  cv_.notify_all();
  workers_.clear();  // joins
}

void WorkQueue::post(std::function<void()> job) {
  {
    std::lock_guard lk(m_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void WorkQueue::run(std::stop_token st) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lk(m_);
      // Wakes for a job or a stop request. Testing the deque afterwards, not the token, is what
      // lets queued jobs run before the worker exits.
      cv_.wait(lk, st, [this] { return !jobs_.empty(); });
      if (jobs_.empty()) return;  // stop requested and nothing left
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace tw::app
