// Whole reads and writes and readiness waits on file descriptors.
#include "platform/descriptor_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace revozo {

namespace {

// ---- Platform difference, kept here: Linux suppresses the broken-pipe signal per send; macOS
// has no such flag, and the agent socket sets SO_NOSIGPIPE on itself instead. ----
#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// Drops the pieces written whole and moves the start of one written in part, so that the next
// write goes on where this one stopped.
void skipWritten(iovec*& pieces, std::size_t& count, std::size_t written) {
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

}  // namespace

bool waitUntilReady(int fd, short events, const TransferBounds* bounds) {
  const int wake = bounds ? ioLaneWakeDescriptor() : -1;
  for (;;) {
    int timeout = -1;
    if (bounds) {
      if (bounds->stopped()) {
        errno = ECANCELED;
        return false;
      }
      const auto now = TransferBounds::Clock::now();
      const auto deadline = bounds->deadline();
      if (now >= deadline) {
        errno = ETIMEDOUT;
        return false;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      if (wake < 0) left = std::min(left, kStopCheckInterval);
      timeout = static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
    }
    pollfd entries[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(entries, wake >= 0 ? 2 : 1, timeout);
    if (ready < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (entries[1].revents != 0) clearIOLaneWake();  // the stop, if it is ours, is seen above
    if (entries[0].revents != 0) return (entries[0].revents & POLLNVAL) == 0;
  }
}

bool writeFully(int fd, iovec* pieces, std::size_t count, bool isSocket, TransferBounds* bounds) {
  while (count > 0 && pieces->iov_len == 0) ++pieces, --count;
  while (count > 0) {
    // Each write is non-blocking on a socket: a blocking one would wait for room for everything,
    // however long the peer takes to make it.
    ssize_t written;
    if (isSocket) {
      msghdr message{};
      message.msg_iov = pieces;
      message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
      written = ::sendmsg(fd, &message, kSendFlags | MSG_DONTWAIT);
    } else {
      written = ::writev(fd, pieces, static_cast<int>(std::min<std::size_t>(count, IOV_MAX)));
    }
    if (written > 0) {
      skipWritten(pieces, count, static_cast<std::size_t>(written));
      if (bounds) bounds->progressed();
    } else if (written == 0) {
      errno = isSocket ? EPIPE : EIO;  // nothing sets errno for a zero-byte write
      return false;
    } else if (wouldBlock(errno)) {
      if (!waitUntilReady(fd, POLLOUT, bounds)) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool writeFully(int fd, std::string_view bytes) {
  iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
  return writeFully(fd, &piece, 1, false);
}

void openClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is the one just found closed.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

bool readFully(int fd, char* buffer, std::size_t count, bool expectWait, TransferBounds& bounds) {
  bool wait = expectWait;
  while (count > 0) {
    if (wait && !waitUntilReady(fd, POLLIN, &bounds)) return false;
    const ssize_t received = ::recv(fd, buffer, count, MSG_DONTWAIT);
    wait = false;
    if (received > 0) {
      buffer += received;
      count -= static_cast<std::size_t>(received);
      bounds.progressed();
    } else if (received == 0) {
      errno = ECONNRESET;  // the peer closed before everything came
      return false;
    } else if (wouldBlock(errno)) {
      wait = true;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace revozo
