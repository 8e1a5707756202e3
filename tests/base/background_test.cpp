/*
 * Checks that background work runs on lowered threads without changing its caller. Each case runs
 * on a throwaway thread, reads priorities as nice values, where a higher number means a lower
 * priority, and looks at its counters once parallel_for has returned or thrown.
 */
#include "base/background.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Linux keeps nice values per thread, so the thread id is passed here instead of the process id.
int own_nice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }

// Lowering cannot be undone, so every case runs on a thread of its own.
template <typename F>
void on_own_thread(F f) {
  std::thread(f).join();
}

TEST(Background, EveryIndexOnceOnLoweredHelpers) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{3}, size_t{10000}}) {
    on_own_thread([n] {
      const int caller_nice = own_nice();
      const auto caller = std::this_thread::get_id();
      std::vector<std::atomic<int>> seen(n);
      std::atomic<int> helpers_not_lowered{0};
      background::parallel_for(n, [&](size_t i) {
        seen[i]++;
        // The caller may run items itself at its own priority, so only other threads are checked.
        if (std::this_thread::get_id() != caller && own_nice() < background::kNice) helpers_not_lowered++;
      });
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(seen[i].load(), 1) << "n=" << n << " i=" << i;
      EXPECT_EQ(helpers_not_lowered.load(), 0) << "n=" << n;
      EXPECT_EQ(own_nice(), caller_nice) << "the caller keeps its priority";
    });
  }
}

TEST(Background, FirstFailureReachesTheCallerAfterTheOthersEnd) {
  on_own_thread([] {
    std::atomic<int> running{0};
    EXPECT_THROW(background::parallel_for(1000,
                                          [&](size_t i) {
                                            running++;
                                            std::this_thread::sleep_for(std::chrono::microseconds(50));
                                            running--;
                                            // Thrown after the decrement, so the failing item does
                                            // not count as still running.
                                            if (i == 17) throw std::runtime_error("no palette");
                                          }),
                 std::runtime_error);
    // A helper outliving the call would use this local through a dangling reference.
    EXPECT_EQ(running.load(), 0);
  });
}

TEST(Background, ThreadsStartedAfterLoweringAreLowerToo) {
  on_own_thread([] {
    background::lower_this_thread();
    // Lies below the nice range, so a value never written fails the check.
    int child = -100;
    std::thread([&] { child = own_nice(); }).join();
    EXPECT_GE(child, background::kNice);
  });
}

}  // namespace
