// Whole reads and writes and readiness waits on file descriptors, with or without time bounds:
// standard input, output and error, and the agent socket. A descriptor may be in
// non-blocking mode without our knowing (the mode belongs to the open file, which a parent
// process shares): "would block" always means "wait until ready", never failure. Any thread
// without bounds; with bounds, on the I/O lane only, since such a wait empties the lane's wake
// pipe.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string_view>
#include <sys/uio.h>

#include "platform/io_lane.hpp"

namespace revozo {

// The bounds of a transfer that must not wait on its peer for ever: no byte moved for `idle`,
// or `total` since the bounds were made, ends it with ETIMEDOUT; its stop signal, when it has
// one, ends it with ECANCELED.
class TransferBounds {
 public:
  using Clock = std::chrono::steady_clock;

  TransferBounds(std::chrono::milliseconds idle, std::chrono::milliseconds total, const StopSignal* stop)
      : idle_(idle), total_(total), stop_(stop), started_(Clock::now()), lastProgress_(started_) {}

  // A byte moved.
  void progressed() { lastProgress_ = Clock::now(); }
  Clock::time_point deadline() const { return std::min(lastProgress_ + idle_, started_ + total_); }
  bool pastTotal(Clock::time_point now) const { return now >= started_ + total_; }
  std::chrono::milliseconds idle() const { return idle_; }
  bool stopped() const { return stop_ && stop_->stopped(); }

 private:
  std::chrono::milliseconds idle_;
  std::chrono::milliseconds total_;
  const StopSignal* stop_;
  Clock::time_point started_;
  Clock::time_point lastProgress_;
};

// Waits until `fd` reports one of `events` (POLLIN, POLLOUT), an error or a hang-up (the
// transfer that follows tells which). Without bounds there is no time limit, and false means the
// descriptor cannot be waited on at all (closed, or poll itself fails). With bounds, false also
// means they ended the wait (errno ETIMEDOUT or ECANCELED).
bool waitUntilReady(int fd, short events, const TransferBounds* bounds = nullptr);

// Writes the pieces whole and in order, resuming after partial writes, EINTR and "would block".
// A socket is written with the broken-pipe signal suppressed. Returns false with errno set on any
// other failure (EPIPE, EBADF, ...) or when the bounds end it; a peer that takes nothing counts
// as EPIPE on a socket and EIO otherwise.
bool writeFully(int fd, iovec* pieces, std::size_t count, bool isSocket, TransferBounds* bounds = nullptr);
bool writeFully(int fd, std::string_view bytes);

// Reads exactly `count` bytes from a socket within `bounds`. `expectWait`: the peer is known not
// to have sent them yet, so the first attempt waits rather than finding nothing. A peer that
// closes first fails it with ECONNRESET.
bool readFully(int fd, char* buffer, std::size_t count, bool expectWait, TransferBounds& bounds);

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed. Called first thing at
// start-up: otherwise the next descriptor opened (an agent connection, say) would take the
// number, and what is meant for standard output or error would go into it.
void openClosedStandardDescriptors();

// Whether a failed read or write reported errno `error` only because it would have blocked.
inline bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace revozo
