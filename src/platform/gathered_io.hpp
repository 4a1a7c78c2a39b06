// Gathered writes that resume where a partial one stopped.
#pragma once

#include <cstddef>
#include <sys/uio.h>

namespace revozo {

// After a gathered write of `written` bytes: drops the pieces written whole and moves the start
// of one written in part, so that the next write goes on where this one stopped.
inline void skipWritten(iovec*& pieces, std::size_t& count, std::size_t written) {
  while (count > 0 && written >= pieces->iov_len) {
    written -= pieces->iov_len;
    ++pieces;
    --count;
  }
  if (count > 0) {
    pieces->iov_base = static_cast<char*>(pieces->iov_base) + written;
    pieces->iov_len -= written;
  }
}

}  // namespace revozo
