// Where work runs off the GTK thread: the serial command thread ("Now" commands,
// in arrival order), the task pool (task commands and background tasks) and the
// blocking pool (file, process and computation work that a task waits for).
// The pools start their threads on first use and live until the process ends.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <type_traits>
#include <utility>

namespace runtime {

// Queues `job` on the one serial command thread; jobs run one after the other
// in the order they were queued.
void run_serial(std::function<void()> job);

// Starts `job` on the task pool and returns at once. Jobs run concurrently.
void spawn(std::function<void()> job);

// Starts `job` on the blocking pool and returns at once.
void spawn_blocking(std::function<void()> job);

// Runs `f` on the blocking pool and waits for its result on the calling thread
// (a task's thread). Exceptions travel back to the caller.
template <typename F>
auto blocking(F&& f) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
  std::future<R> result = task->get_future();
  spawn_blocking([task] { (*task)(); });
  return result.get();
}

// The number of task-pool threads (at least 4).
unsigned task_threads();

// Ends the pools for the rest of the process's life, before it exits: jobs still
// queued and jobs queued later are dropped, and the caller waits up to `grace`
// for the jobs already running (its own job excepted when it runs on a pool).
// Answers whether they all ended in time.
bool stop(std::chrono::milliseconds grace);

}  // namespace runtime
