// How the process gives memory back. glibc's allocator keeps freed memory in
// free lists of many arenas (by default up to eight per core), each thread
// sticking to one: after a few tens of requests carrying 50 MB each, handled on
// different threads, the process held 2.5 GB it no longer used. Bounding the
// arenas and trimming after large calls keeps it near what is in use.
//
//   memory::bound_arenas();               // program entry, before any thread
//   memory::trim_after(request + reply);  // a transport, once a call is answered
//
// No lock; both are safe from any thread (trim_after takes the allocator's own).
#pragma once

#include <cstddef>

namespace memory {

// Arenas the allocator may make. Threads beyond that share one: a little
// contention on small allocations (mostly served by each thread's cache), in
// exchange for free memory that one arena can give back and the next reuses.
inline constexpr int kMaxArenas = 2;

// Sets the bound; call once at start, before threads exist. MALLOC_ARENA_MAX,
// when set, is left to decide.
void bound_arenas();

// A call whose request or answer held more than this many bytes is followed by
// a trim: below it, what was freed is reused by the next calls anyway.
inline constexpr size_t kTrimAfterBytes = size_t{8} << 20;

// Gives free memory back to the system (malloc_trim) when `bytes` is above
// kTrimAfterBytes; does nothing otherwise.
void trim_after(size_t bytes);

}  // namespace memory
