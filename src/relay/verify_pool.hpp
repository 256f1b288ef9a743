// A bounded pool of threads that check received events with verify_event, so the relay
// threads of one operation keep reading while every core checks ids and signatures.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "relay/fetch.hpp"

namespace tw {

class VerifyPool {
 public:
  // Events handed in together; wait() returns once each has its verified flag.
  class Batch {
   public:
    Batch();
    ~Batch();  // waits
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    void wait();

   private:
    friend class VerifyPool;
    struct State;
    std::shared_ptr<State> state_;
  };

  // threads 0: one per core. Threads that cannot be started are done without; with none
  // at all, check() runs on the caller's thread.
  explicit VerifyPool(std::size_t threads = 0);
  ~VerifyPool();  // finishes queued work, joins every thread
  VerifyPool(const VerifyPool&) = delete;
  VerifyPool& operator=(const VerifyPool&) = delete;

  // Sets `verified` of each event. The events must stay in place until batch.wait() returns.
  // A check that throws counts as failed.
  void check(std::vector<FetchedEvent*> events, Batch& batch);

 private:
  struct Job {
    std::vector<FetchedEvent*> events;
    std::shared_ptr<Batch::State> state;
  };
  void run();
  static void work(Job& job) noexcept;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace tw
