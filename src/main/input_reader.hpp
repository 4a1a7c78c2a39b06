// The input reader: turns standard input into messages, one JSON object per line. It runs on a
// thread of its own for the whole run and never touches processor state: each message and the
// end of input are handed to the callbacks, which post to the message queue. A line it drops
// gets its diagnostic on standard error from the reader itself.
#pragma once

#include <functional>

#include "platform/json.hpp"
#include "protocol/output.hpp"

namespace revozo {

// Reads lines from `fd` until end of input or a read error. Each line that holds one JSON
// object goes to `onMessage`; any other line gets one diagnostic on `diagnostics` and is
// dropped, and so does a line that cannot be held, read or handed on for lack of memory.
// `makeRoom`, when given, is called before each line is read into a message to make room for
// handing it on, and throws when there is no memory for it: the line is then dropped the same
// way, before its id is read. `onEnd` is called once, last.
void readInputLines(int fd, const std::function<void(json::object)>& onMessage,
                    const std::function<void()>& onEnd, MessageOutput& diagnostics,
                    const std::function<void()>& makeRoom = {});

}  // namespace revozo
