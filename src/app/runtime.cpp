// The serial command thread and the two pools; see runtime.hpp.
#include "app/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "base/logger.hpp"

namespace runtime {

namespace {

using Clock = std::chrono::steady_clock;

// Threads that take jobs from one queue. A new thread starts when a job arrives
// and every thread is busy, up to `max_threads`; threads never end.
class Pool {
 public:
  Pool(const char* name, unsigned max_threads) : name_(name), max_threads_(max_threads) {}

  void push(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    if (stopped_) return;
    queue_.push_back(std::move(job));
    if (idle_ == 0 && threads_ < max_threads_) {
      ++threads_;
      std::thread([this] { work(); }).detach();
    } else {
      ready_.notify_one();
    }
  }

  // No more jobs; waits until `until` for the running ones, `own` of them being
  // the caller's.
  bool stop(Clock::time_point until, unsigned own) {
    std::unique_lock lock(mutex_);
    stopped_ = true;
    queue_.clear();
    ready_.notify_all();
    return done_.wait_until(lock, until, [&] { return threads_ - idle_ <= own; });
  }

  // Jobs of this pool running on the calling thread (0 or 1).
  unsigned running_here() const { return t_pool == this ? 1 : 0; }

 private:
  void work() {
    t_pool = this;
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      done_.notify_all();
      ready_.wait(lock, [this] { return !queue_.empty(); });
      --idle_;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        logger::error("Corvane", "{} job failed: {}", name_, e.what());
      } catch (...) {
        logger::error("Corvane", "{} job failed", name_);
      }
      lock.lock();
    }
  }

  // The pool whose thread this is: `stop` does not wait for its caller's own job.
  static thread_local const Pool* t_pool;

  const char* name_;
  unsigned max_threads_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable done_;  // a job ended
  bool stopped_ = false;
  std::deque<std::function<void()>> queue_;
  unsigned threads_ = 0;
  unsigned idle_ = 0;
};

thread_local const Pool* Pool::t_pool = nullptr;

// Blocking work waits on disks, processes and the network, not on the CPU, so
// the pool may hold many more threads than there are cores.
constexpr unsigned kBlockingThreads = 64;

Pool& serial() {
  static Pool* pool = new Pool("command", 1);
  return *pool;
}

Pool& tasks() {
  static Pool* pool = new Pool("task", task_threads());
  return *pool;
}

Pool& blocking_pool() {
  static Pool* pool = new Pool("blocking", kBlockingThreads);
  return *pool;
}

}  // namespace

unsigned task_threads() { return std::max(4u, std::thread::hardware_concurrency()); }

void run_serial(std::function<void()> job) { serial().push(std::move(job)); }
void spawn(std::function<void()> job) { tasks().push(std::move(job)); }
void spawn_blocking(std::function<void()> job) { blocking_pool().push(std::move(job)); }

bool stop(std::chrono::milliseconds grace) {
  const auto until = Clock::now() + grace;
  bool all = true;
  for (Pool* pool : {&serial(), &tasks(), &blocking_pool()}) all = pool->stop(until, pool->running_here()) && all;
  return all;
}

}  // namespace runtime
