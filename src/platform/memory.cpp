#include "platform/memory.hpp"

#include <cstdlib>  // defines the C library's identification macros tested below

// ---- Platform difference, kept here ----
#if defined(__GLIBC__)
#include <malloc.h>
#elif defined(__APPLE__)
#include <malloc/malloc.h>
#endif

namespace revozo {

void tuneAllocator() {
#if defined(__GLIBC__)
  // Below 64 MiB a block comes from the heap rather than a fresh mapping, and the heap is not
  // trimmed on every free: both would make each large reply fault its memory in again.
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 512 << 20);
  // One heap for the few threads there are: what one thread frees, the next call reuses,
  // whichever worker it runs on.
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

std::size_t retainedHeapBytes() {
#if defined(__GLIBC__)
  return ::mallinfo2().fordblks;
#else
  return 0;
#endif
}

void releaseUnusedMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#elif defined(__APPLE__)
  ::malloc_zone_pressure_relief(nullptr, 0);
#endif
}

}  // namespace revozo
