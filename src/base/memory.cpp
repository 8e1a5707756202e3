// The allocator's bounds; see memory.hpp.
#include "base/memory.hpp"

#include <malloc.h>

#include <cstdlib>

namespace memory {

void bound_arenas() {
  if (const char* set = std::getenv("MALLOC_ARENA_MAX"); set && *set) return;
  (void)::mallopt(M_ARENA_MAX, kMaxArenas);
}

void trim_after(size_t bytes) {
  if (bytes > kTrimAfterBytes) (void)::malloc_trim(0);
}

}  // namespace memory
