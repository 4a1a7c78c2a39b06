#include "platform/descriptor_io.hpp"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace revozo {

bool waitUntilReady(int fd, short events) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, -1);
    if (ready > 0) return (entry.revents & POLLNVAL) == 0;
    if (ready < 0 && errno != EINTR && errno != EAGAIN) return false;
  }
}

bool writeFully(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && wouldBlock(errno)) {
      if (!waitUntilReady(fd, POLLOUT)) return false;
    } else {
      if (n == 0) errno = EIO;  // nothing sets errno for a zero-byte write
      return false;
    }
  }
  return true;
}

}  // namespace revozo
