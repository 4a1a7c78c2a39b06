/*
 * Both waits share one loop around poll, which has no time limit and differs only in the event
 * asked for.
 */
#include "platform/descriptor_wait.hpp"

#include <cerrno>
#include <poll.h>

namespace revozo {

namespace {

bool waitFor(int fd, short events) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, -1);
    // poll counts a closed descriptor as ready, with POLLNVAL set; without this test callers would
    // retry on it forever.
    if (ready > 0) return (entry.revents & POLLNVAL) == 0;
    if (ready < 0 && errno != EINTR && errno != EAGAIN) return false;
  }
}

}  // namespace

bool waitUntilReadable(int fd) { return waitFor(fd, POLLIN); }

bool waitUntilWritable(int fd) { return waitFor(fd, POLLOUT); }

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace revozo
