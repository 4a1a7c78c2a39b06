// The process's heap: tuned for replies of several megabytes, and handed back to the system
// when the server falls idle after holding a lot of it.
#pragma once

#include <cstddef>

namespace revozo {

// Called once at start-up. Large buffers come from the heap and freed heap is kept for reuse,
// so back-to-back multi-megabyte replies do not fault in fresh pages every time; what is kept
// is given back by releaseUnusedMemory().
void tuneAllocator();

// Bytes the C library holds freed and not yet given back (0 where that cannot be known).
std::size_t retainedHeapBytes();

// Returns freed heap memory to the system where the C library can do so. Costs about a
// millisecond per hundred megabytes of heap: call it when idle, not per message.
void releaseUnusedMemory();

}  // namespace revozo
