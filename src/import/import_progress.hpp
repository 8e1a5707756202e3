// How an import tells the page how far it is: the event "import-progress" with
// {"done": n, "total": m}. The command makes one reporter with the number of
// units it will work through and hands it down to the importers it calls; an
// importer steps the reporter it was given and never reports on its own, so a
// command of three files reads 1/3, 2/3, 3/3 and nothing in between.
//
//   import::Progress progress(app, int64_t(paths.size()));
//   for (...) { import_one(...); progress.step(); }
//
// Threads: step and finish may be called from many threads at once; the events
// leave in the order of their `done` values (1, 2, 3, ...), never out of order.
// A failure to emit is ignored.
#pragma once

#include <cstdint>
#include <mutex>

#include "app/app.hpp"

namespace import {

class Progress {
 public:
  // `every`: report only every this many units and the last one (a batch of
  // thousands of pictures does not flood the page); 1 reports every unit.
  Progress(App& app, int64_t total, int64_t every = 1);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // One more unit is done (whether it succeeded or not is the caller's to
  // decide); reports {done, total} when `done` is a multiple of `every` or
  // equals `total`.
  void step();
  // One more unit is done that reports through an import of its own (a folder
  // in a list of paths): counted, never reported here.
  void skip();
  // Reports {total, total} unless that was the last report: a pass whose
  // skipped units were never stepped still ends at its total.
  void finish();

  int64_t total() const { return total_; }

 private:
  void report(int64_t done);  // REQUIRES: mu_ held

  App& app_;
  const int64_t total_;
  const int64_t every_;
  std::mutex mu_;
  int64_t done_ = 0;
  int64_t reported_ = -1;
};

}  // namespace import
