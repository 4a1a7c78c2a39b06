// The server's memory policy. A reply of several megabytes or a long backlog leaves tens of
// megabytes freed but still resident, scattered among blocks that stay in use, so the
// allocator cannot give them back on its own. Once the queue that did the work falls idle after
// a long spell of it, the free pages go back to the system; a short spell leaves too little to
// be worth the pass over the heap.
#pragma once

#include <chrono>

namespace revozo {

// Spells of work at least this long are followed by a release.
inline constexpr std::chrono::milliseconds kReleaseAfterBusySpell{10};

// Called once at start-up, before any other thread runs.
void configureHeap();

// Called on a queue's thread when it falls idle after `busySpell` of work without a pause.
void releaseMemoryAfter(std::chrono::steady_clock::duration busySpell);

}  // namespace revozo
