// Whole writes and readiness waits on file descriptors, for standard output and error, the
// agent socket and the demo bridge. A descriptor may be in non-blocking mode without our
// knowing (the mode belongs to the open file, which a parent process shares): "would block"
// always means "wait until ready", never failure. Any thread.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string_view>
#include <sys/uio.h>

namespace revozo {

// Writes `bytes` whole, resuming after partial writes, EINTR and EAGAIN. Returns false on any
// other failure (EPIPE, EBADF, ...), with errno set.
bool writeFully(int fd, std::string_view bytes);

// Waits until `fd` reports one of `events` (POLLIN, POLLOUT), an error or a hang-up (the read or
// write that follows tells which), with no time limit. Returns false only when the descriptor
// cannot be waited on at all (closed, or poll itself fails).
bool waitUntilReady(int fd, short events);

// Whether a failed read or write reported errno `error` only because it would have blocked.
inline bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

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
