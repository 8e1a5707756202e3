// A value behind its own mutex. The only way to the value is `lock()`, whose
// guard keeps the mutex for as long as it lives:
//
//   auto notice = state.notice.lock();   // held until `notice` goes out of scope
//   notice->reset();
//
// Hold a guard for one unit of work and never take the same Protected twice on
// one thread (the mutex is not recursive).
#pragma once

#include <mutex>
#include <utility>

template <typename T>
class Protected {
 public:
  template <typename... Args>
  explicit Protected(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Protected(const Protected&) = delete;
  Protected& operator=(const Protected&) = delete;

  class Lock {
   public:
    explicit Lock(Protected& g) : lock_(g.mutex_), value_(&g.value_) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    T& get() const { return *value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Lock lock() { return Lock(*this); }

 private:
  std::mutex mutex_;
  T value_;
};
