// The runner's trigger slot; see app.hpp.
#include "sync/app.hpp"

#include <mutex>

namespace vault_sync::app {

namespace {
std::mutex runner_mutex;
std::function<void()> runner_send;
}  // namespace

void set_local_change(std::function<void()> send) {
  std::lock_guard lock(runner_mutex);
  runner_send = std::move(send);
}

bool local_change() {
  std::lock_guard lock(runner_mutex);
  if (!runner_send) return false;
  runner_send();
  return true;
}

}  // namespace vault_sync::app
