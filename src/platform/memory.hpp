// Giving freed memory back to the system. The C library keeps freed small blocks for reuse;
// after a burst (a long backlog of messages) that would leave the process at its peak size.
#pragma once

namespace revozo {

// Returns freed heap memory to the system where the C library can do so. Costs about a
// millisecond per hundred megabytes of heap: call it after a burst, not per message.
void releaseUnusedMemory();

}  // namespace revozo
