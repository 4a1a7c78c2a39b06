// Running out of memory, turned into a value where a whole unit of work ends. The language
// reports a refused allocation (and a size beyond what a container can hold) by throwing, and
// the code in between lets it pass; only the ends of units catch it: an item of a serial queue
// (a job on the I/O lane, a completion on the message queue), the handling of one message, the
// queueing of one message behind the one in progress, the taking of one input line, a tool
// call's start and its end, and libcurl's callbacks, through which nothing may unwind; and the
// I/O lane's start, which gives no lane then. Any thread.
#pragma once

#include <new>
#include <stdexcept>

namespace revozo {

// Runs `work`. Returns false when it ran out of memory part way: an allocation was refused, or
// a string or container would have grown past its largest size. Any other exception passes on.
template <typename Work>
bool withinMemory(Work&& work) {
  try {
    work();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

}  // namespace revozo
