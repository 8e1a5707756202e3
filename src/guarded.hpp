// A value behind its own mutex. The only way to the value is `lock()`, whose
// guard keeps the mutex for as long as it lives:
//
//   auto conn = state.db->lock();   // held until `conn` goes out of scope
//   conn->exec(...);
//
// Hold a guard for one unit of work and never take the same Guarded twice on
// one thread (the mutex is not recursive).
#pragma once

#include <mutex>
#include <utility>

template <typename T>
class Guarded {
 public:
  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Lock {
   public:
    explicit Lock(Guarded& g) : lock_(g.mutex_), value_(&g.value_) {}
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
