// Start-up: creates the message queue and the message processor, starts the input reader on a
// thread of its own, and gives the calling (main) thread to the message queue for good.
#pragma once

#include <vector>

#include "bridge/tool_call.hpp"
#include "protocol/message_processor.hpp"

namespace revozo {

// The table of the methods the server serves, in either generation; "tools/call" goes through
// `toolCalls`, which must outlive the table.
std::vector<Method> serverMethods(ToolCallContext& toolCalls);

// Never returns: the process ends with status 0 once input is closed and every message read
// has been handled.
[[noreturn]] void runServer();

}  // namespace revozo
