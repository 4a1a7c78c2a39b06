// Start-up: creates the message queue and the message processor, starts the input reader on a
// background worker, and gives the calling (main) thread to the message queue for good.
#pragma once

namespace revozo {

// Never returns: the process ends with status 0 once input is closed and every message read
// has been handled.
[[noreturn]] void runServer();

}  // namespace revozo
