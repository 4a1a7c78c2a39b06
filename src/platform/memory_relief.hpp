// The server's memory policy. A reply of several megabytes or a long backlog leaves tens of
// megabytes freed but still resident, scattered among blocks that stay in use, so the
// allocator cannot give them back on its own. Once a long spell of work on the message queue
// is over and the queue has stayed quiet for a moment, the free pages go back to the system.
// Back-to-back large replies keep their memory warm meanwhile; a short spell leaves too little
// to be worth the pass over the heap.
#pragma once

#include <chrono>
#include <cstddef>

#include "platform/serial_queue.hpp"

namespace revozo {

// Spells of work at least this long are followed by a release...
inline constexpr std::chrono::milliseconds kLongSpellOfWork{10};
// ...once the queue has run nothing for this long after them.
inline constexpr std::chrono::milliseconds kQuietBeforeRelease{1'000};

// Called once at start-up, before any other thread runs.
void configureHeap();

// Asks for the whole large pages inside [data, data + size), not yet touched, to be backed by
// large pages where the system offers them on request: a block of several megabytes then costs a
// handful of page faults instead of thousands when it is first written. Only a hint; any thread.
void preferLargePages(void* data, std::size_t size);

// Watches `queue` for the rest of the run (it takes the queue's idle handler); call before the
// queue runs.
void releaseMemoryAfterBursts(SerialQueue& queue);

}  // namespace revozo
