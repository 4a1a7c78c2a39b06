#include "platform/memory.hpp"

#include <cstdlib>  // defines the C library's identification macros tested below

// ---- Platform difference, kept here ----
#if defined(__GLIBC__)
#include <malloc.h>
#elif defined(__APPLE__)
#include <malloc/malloc.h>
#endif

namespace revozo {

void releaseUnusedMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#elif defined(__APPLE__)
  ::malloc_zone_pressure_relief(nullptr, 0);
#endif
}

}  // namespace revozo
