// The progress reporter of the import commands (see import_progress.hpp).
#include "import/import_progress.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace import {

Progress::Progress(App& app, int64_t total, int64_t every)
    : app_(app), total_(total), every_(std::max<int64_t>(every, 1)) {}

void Progress::report(int64_t done) {
  reported_ = done;
  (void)app_.emit("import-progress", nlohmann::json{{"done", done}, {"total", total_}});
}

void Progress::step() {
  // The event leaves while the lock is held, so a later `done` never overtakes
  // an earlier one on its way to the page.
  std::lock_guard lock(mu_);
  const int64_t done = ++done_;
  if (done % every_ == 0 || done == total_) report(done);
}

void Progress::skip() {
  std::lock_guard lock(mu_);
  ++done_;
}

void Progress::finish() {
  std::lock_guard lock(mu_);
  if (reported_ != total_) report(total_);
}

}  // namespace import
