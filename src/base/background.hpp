// Work nobody waits for (the repair pass's palettes and thumbnails, the
// backfills, the write-all pass) runs below the window's priority. At a large
// vault's first start that work keeps every core busy for half a minute or
// more; at equal priority the web process's painting and compositing threads
// queue behind it and the scrolled grid stutters.
//
//   background::lower_this_thread();           // first line of a background thread
//   background::parallel_for(n, [&](size_t i) { ... });
//
// Linux gives each thread its own nice value, and a thread starts with its
// creator's. An unprivileged thread cannot raise its priority again, so only
// threads that do nothing else are lowered: never the shared task or TBB pools.
#pragma once

#include <cstddef>
#include <functional>

namespace background {

// The nice value background threads run at: the window gets about nine tenths
// of a contended core, and an otherwise idle machine still runs this work at
// full speed.
inline constexpr int kNice = 10;

// Lowers the calling thread (and the threads it starts from now on) to kNice.
void lower_this_thread();

// Calls fn(i) for every i in [0, n), spread over one thread per core: the
// caller's, at its own priority (a test's thread stays as it is), and helpers
// lowered to kNice. Returns when all calls have returned. The
// first exception thrown by a call is rethrown here once the others end;
// indices not yet taken when it was thrown are skipped.
void parallel_for(size_t n, const std::function<void(size_t)>& fn);

}  // namespace background
