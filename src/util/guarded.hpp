// A mutex over a value that becomes poisoned when a thread leaves it by an exception:
// every later lock then fails with the poisoned-lock text, for the life of the process.
#pragma once
#include <exception>
#include <mutex>
#include <optional>

#include "util/result.hpp"

namespace tw {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Guarded& g) : g_(&g), lk_(g.m_), uncaught_(std::uncaught_exceptions()) {}
    Lock(Lock&& o) noexcept : g_(o.g_), lk_(std::move(o.lk_)), uncaught_(o.uncaught_) { o.g_ = nullptr; }
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (g_ && lk_.owns_lock() && std::uncaught_exceptions() > uncaught_) g_->poisoned_ = true;
    }
    T& operator*() { return g_->v_; }
    T* operator->() { return &g_->v_; }

   private:
    Guarded* g_;
    std::unique_lock<std::mutex> lk_;
    int uncaught_;
  };

  template <class... A>
  explicit Guarded(A&&... args) : v_(std::forward<A>(args)...) {}

  // The locked value, or the poisoned-lock failure (the mutex is released again).
  Result<Lock> lock() {
    Lock l(*this);
    if (poisoned_) return err(kPoisonedLock);
    return Result<Lock>(std::move(l));
  }

  // The locked value even when poisoned, with the flag; for roads that skip a poisoned mutex.
  std::optional<Lock> lock_unless_poisoned() {
    Lock l(*this);
    if (poisoned_) return std::nullopt;
    return std::optional<Lock>(std::move(l));
  }

  bool poisoned() {
    std::lock_guard lk(m_);
    return poisoned_;
  }

 private:
  std::mutex m_;
  bool poisoned_ = false;  // guarded by m_
  T v_;
};

}  // namespace tw
