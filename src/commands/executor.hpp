// Worker threads for bridge calls: one serial executor for the synchronous commands and a
// bounded pool for the asynchronous ones. Jobs must not throw (the dispatcher catches).
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tw::app {

class WorkQueue {
 public:
  // `threads` workers take jobs in arrival order; with one worker the jobs run one at a time.
  explicit WorkQueue(std::size_t threads);
  ~WorkQueue();  // finishes the queued jobs, then joins
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  void post(std::function<void()> job);

 private:
  void run(std::stop_token st);

  std::mutex m_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::jthread> workers_;
};

}  // namespace tw::app
