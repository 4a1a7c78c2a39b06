#include "platform/memory_relief.hpp"

#include <cstdlib>  // defines the C library's identification macros tested below

// ---- Platform difference, kept here ----
#if defined(__GLIBC__)
#include <malloc.h>
#elif defined(__APPLE__)
#include <malloc/malloc.h>
#endif

namespace revozo {

void configureHeap() {
#if defined(__GLIBC__)
  // One heap for the few threads there are. An agent's reply is received on the background lane
  // and freed on the message queue; in a heap of the lane's own, the freed block would stay at
  // its top, where nothing can hand it back.
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

void releaseMemoryAfter(std::chrono::steady_clock::duration busySpell) {
  if (busySpell < kReleaseAfterBusySpell) return;
  // Costs about a millisecond per hundred megabytes of heap.
#if defined(__GLIBC__)
  ::malloc_trim(0);
#elif defined(__APPLE__)
  ::malloc_zone_pressure_relief(nullptr, 0);
#endif
}

}  // namespace revozo
