// The memory policy: one heap, and free pages handed back after a long spell of work.
#include "platform/memory_relief.hpp"

#include <cstdint>
#include <optional>
#include <cstdlib>  // defines the C library's identification macros tested below

// ---- Platform difference, kept here ----
#if defined(__GLIBC__)
#include <malloc.h>
#elif defined(__APPLE__)
#include <malloc/malloc.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace revozo {

namespace {

// Costs about a millisecond per hundred megabytes of heap.
void releaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#elif defined(__APPLE__)
  ::malloc_zone_pressure_relief(nullptr, 0);
#endif
}

}  // namespace

void configureHeap() {
#if defined(__GLIBC__)
  // One heap for the few threads there are. An agent's reply is received on the I/O lane
  // and freed on the message queue; in a heap of the lane's own, the freed block would stay at
  // its top, where nothing can hand it back.
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

void preferLargePages(void* data, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kLargePage = 2 << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + kLargePage - 1) & ~(kLargePage - 1);
  const std::uintptr_t end = (start + size) & ~(kLargePage - 1);
  if (first < end) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
  // macOS gives no such hint for ordinary memory.
  (void)data;
  (void)size;
#endif
}

void releaseMemoryAfterBursts(SerialQueue& queue) {
  using Clock = SerialQueue::Clock;
  queue.setIdleHandler([longSpellEnded = std::optional<Clock::time_point>()](
                           Clock::duration spell) mutable -> std::optional<Clock::duration> {
    const Clock::time_point now = Clock::now();
    if (spell >= kLongSpellOfWork) longSpellEnded = now;
    if (!longSpellEnded) return std::nullopt;
    const Clock::duration quiet = now - *longSpellEnded;
    if (quiet < kQuietBeforeRelease) return kQuietBeforeRelease - quiet;
    longSpellEnded.reset();
    releaseFreeMemory();
    return std::nullopt;
  });
}

}  // namespace revozo
