/*
 * Spreads indexed work over the caller's thread and helper threads of lower priority. They share
 * one atomic counter and each takes the next index from it, so a slow call holds up only its own
 * thread.
 */
#include "base/background.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace background {

void lower_this_thread() {
  const auto tid = static_cast<id_t>(gettid());
  // -1 is also a valid nice value, so only errno, cleared beforehand, tells a failed call.
  errno = 0;
  const int now = getpriority(PRIO_PROCESS, tid);
  // A thread already lower (a nice machine-wide, a caller lowered further) stays so.
  if (errno == 0 && now >= kNice) return;
  (void)setpriority(PRIO_PROCESS, tid, kNice);
}

void parallel_for(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr first;
  std::mutex first_mu;
  auto run = [&] {
    for (size_t i; !failed.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < n;) {
      try {
        fn(i);
      } catch (...) {
        std::lock_guard lock(first_mu);
        if (!first) first = std::current_exception();
        failed = true;
      }
    }
  };
  // The caller is one of the workers: 8 cores and n = 3 give 2 helpers. hardware_concurrency() may
  // return 0, which would wrap here without the max.
  const size_t helpers = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), n) - 1;
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  for (size_t t = 0; t < helpers; ++t)
    threads.emplace_back([&] {
      lower_this_thread();
      run();
    });
  run();
  for (auto& t : threads) t.join();
  if (first) std::rethrow_exception(first);
}

}  // namespace background
