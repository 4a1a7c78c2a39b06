// The agent socket transport: connect, one request frame out, one reply frame back, close; all
// of it blocking on the I/O lane, within its time bounds and until stopped.
#include "bridge/socket_transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/descriptor_io.hpp"
#include "platform/memory_relief.hpp"

namespace revozo {

namespace {

constexpr std::string_view kCommunicationFailure = "Could not communicate with the Revozo agent socket.";
constexpr std::string_view kPathTooLong = "Revozo agent socket path is too long.";
constexpr std::string_view kInvalidReplyLength = "Revozo agent returned an invalid response length.";

// ---- Platform difference, kept here ----
// Linux creates the socket non-blocking and close-on-exec atomically (and suppresses the
// broken-pipe signal per send). macOS has none of these flags: the descriptor flags are set with
// fcntl and the signal is suppressed by the SO_NOSIGPIPE socket option. The macOS address record
// also starts with a sun_len byte; it stays 0 from the zero fill.
#if defined(__APPLE__)
int createStreamSocket() {
  const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (descriptor < 0) return descriptor;
  const int one = 1;
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags >= 0 && ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == 0 &&
      ::fcntl(descriptor, F_SETFD, FD_CLOEXEC) == 0 &&
      ::setsockopt(descriptor, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) == 0) {
    return descriptor;
  }
  const int error = errno;
  ::close(descriptor);
  errno = error;
  return -1;
}
#else
int createStreamSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }
#endif
// ---------------------------------------------------------------------------------------------

// Owns the call's socket. Whichever path ends the call, the descriptor is closed exactly once:
// by close(), or when the owner goes if no path closed it first.
class SocketDescriptor {
 public:
  explicit SocketDescriptor(int descriptor) : descriptor_(descriptor) {}
  ~SocketDescriptor() { close(); }
  SocketDescriptor(const SocketDescriptor&) = delete;
  SocketDescriptor& operator=(const SocketDescriptor&) = delete;

  int get() const { return descriptor_; }
  bool valid() const { return descriptor_ >= 0; }

  void close() {
    if (descriptor_ < 0) return;
    // Not retried on EINTR: the descriptor is released whatever close reports.
    ::close(std::exchange(descriptor_, -1));
  }

 private:
  int descriptor_;
};

AgentOutcome failure(std::string_view text) { return AgentOutcome::failure(MCPAgentError::lasting(text)); }

// For every failed system call and every transfer that cannot complete; or the stop that ended
// it, told by errno, which is taken before the socket is closed.
AgentOutcome transferFailure(SocketDescriptor& socket) {
  const bool stopped = errno == ECANCELED;
  socket.close();
  if (stopped) return AgentOutcome{std::nullopt, std::nullopt, true};
  return failure(kCommunicationFailure);
}

// A full listen queue fails at once rather than waiting for room: the socket is non-blocking,
// and a connect that continues in the background is awaited within the bounds.
bool connectWithin(int descriptor, const sockaddr_un& address, const TransferBounds& bounds) {
  if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS && errno != EINTR) return false;
  if (!waitUntilReady(descriptor, POLLOUT, &bounds)) return false;
  int pending = 0;
  socklen_t size = sizeof pending;
  if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) return false;
  if (pending == 0) return true;
  errno = pending;
  return false;
}

// The reply half: one frame read from the connected socket, which is closed once the payload is
// in. The payload is handed on as it came.
AgentOutcome readReply(SocketDescriptor& socket, TransferBounds& bounds) {
  unsigned char field[4];
  if (!readFully(socket.get(), reinterpret_cast<char*>(field), sizeof field, true, bounds)) {
    return transferFailure(socket);
  }
  const std::uint32_t length = (std::uint32_t{field[0]} << 24) | (std::uint32_t{field[1]} << 16) |
                               (std::uint32_t{field[2]} << 8) | std::uint32_t{field[3]};
  // Tested before anything is allocated; the payload of a refused frame is never read.
  if (length == 0 || length > kMaxFramePayload) {
    socket.close();
    return failure(kInvalidReplyLength);
  }
  std::string payload;
  payload.reserve(length);
  preferLargePages(payload.data(), length);
  payload.resize(length);
  if (!readFully(socket.get(), payload.data(), length, false, bounds)) return transferFailure(socket);
  socket.close();
  return AgentOutcome{std::move(payload), std::nullopt, false};
}

}  // namespace

AgentOutcome exchangeOverSocket(const std::string& path, std::string_view payload, const AgentLimits& limits,
                                const StopSignal& stop) {
  // Refused before any socket exists; the caller shows its text for an unreachable agent.
  if (payload.size() > kMaxFramePayload) return AgentOutcome{};
  TransferBounds bounds(limits.idle, limits.total, &stop);

  SocketDescriptor socket(createStreamSocket());
  if (!socket.valid()) return transferFailure(socket);
  if (path.size() > kMaxSocketPathBytes) {
    socket.close();
    return failure(kPathTooLong);
  }
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  static_assert(sizeof address.sun_path > kMaxSocketPathBytes, "the path must fit with its terminating zero");
  std::memcpy(address.sun_path, path.data(), path.size());
  if (!connectWithin(socket.get(), address, bounds)) return transferFailure(socket);

  const auto length = static_cast<std::uint32_t>(payload.size());
  char field[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                   static_cast<char>(length)};
  // The length field and the payload leave together, so the agent wakes once for the frame.
  iovec frame[2] = {{field, sizeof field}, {const_cast<char*>(payload.data()), payload.size()}};
  if (!writeFully(socket.get(), frame, 2, true, &bounds)) return transferFailure(socket);
  return readReply(socket, bounds);
}

}  // namespace revozo
