// Running out of memory, turned into a value. The language reports a refused allocation (and a
// size beyond what a container can hold) by throwing; no exception may leave a thread or a
// component, so each component runs the work that may need much memory through withinMemory()
// and carries on with the failure as a value. Any thread.
#pragma once

#include <new>
#include <stdexcept>
#include <string_view>

namespace revozo {

// How a failure for lack of memory reads, as the JSON layer's description of it.
inline constexpr std::string_view kOutOfMemoryText = "not enough memory";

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
