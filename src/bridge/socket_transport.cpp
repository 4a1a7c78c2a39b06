// The agent socket transport: connect, one request frame out, one reply frame back, close;
// all of it blocking on a background worker, within its time bounds, the outcome handed to the
// message queue.
#include "bridge/socket_transport.hpp"

#include "platform/background_queue.hpp"
#include "platform/descriptor_io.hpp"
#include "platform/out_of_memory.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>


#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace revozo {

namespace detail {
namespace {
std::atomic<SocketCloseObserver> socketCloseObserver{nullptr};
}  // namespace

void setSocketCloseObserver(SocketCloseObserver observer) { socketCloseObserver.store(observer); }
}  // namespace detail

namespace {

constexpr std::string_view kCommunicationFailure = "Could not communicate with the Revozo agent socket.";
constexpr std::string_view kPathTooLong = "Revozo agent socket path is too long.";
constexpr std::string_view kInvalidReplyLength = "Revozo agent returned an invalid response length.";

// ---- Platform differences, kept here ------------------------------------------------------
// Linux creates the socket non-blocking and close-on-exec atomically and suppresses the
// broken-pipe signal per send. macOS has none of these flags: the descriptor flags are set with
// fcntl and the signal is suppressed by the SO_NOSIGPIPE socket option. The macOS address record
// also starts with a sun_len byte; it stays 0 from the zero fill.
#if defined(__APPLE__)
constexpr int kSendFlags = 0;

int createStreamSocket() { return ::socket(AF_UNIX, SOCK_STREAM, 0); }

bool prepareSocket(int descriptor) {
  const int one = 1;
  const int flags = ::fcntl(descriptor, F_GETFL);
  return flags >= 0 && ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == 0 &&
         ::fcntl(descriptor, F_SETFD, FD_CLOEXEC) == 0 &&
         ::setsockopt(descriptor, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) == 0;
}

#else
constexpr int kSendFlags = MSG_NOSIGNAL;

int createStreamSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

bool prepareSocket(int) { return true; }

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
    const int descriptor = std::exchange(descriptor_, -1);
    if (auto observer = detail::socketCloseObserver.load()) observer(descriptor);
    // Not retried on EINTR: the descriptor is released whatever close reports.
    ::close(descriptor);
  }

 private:
  int descriptor_;
};

using Outcome = detail::AgentSocketReply;

MCPAgentError posixError(int code, std::string_view description) {
  return MCPAgentError{AgentErrorDomain::posix, code, std::string(description)};
}

// For every failed system call and every transfer that cannot complete: the errno of the
// failure, taken before the socket is closed.
std::optional<std::string> agentSocketError(SocketDescriptor& descriptor, std::optional<MCPAgentError>& error) {
  const int code = errno;
  descriptor.close();
  error = posixError(code, kCommunicationFailure);
  return std::nullopt;
}

// The transfers of one call, bounded in time: no byte moved for `idle`, or `total` since the
// call began, fails the transfer with ETIMEDOUT. Every transfer is attempted without blocking
// and waits for readiness only when the peer is not ready, so a stalled peer is noticed within
// the bounds and a ready one costs no wait.
class SocketExchange {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SocketExchange(const SocketTimeLimits& limits)
      : limits_(limits), started_(Clock::now()), lastProgress_(started_) {}

  // A full listen queue fails at once rather than waiting for room: the socket is non-blocking,
  // and a connect that continues in the background is awaited within the bounds.
  bool connectWithin(int descriptor, const sockaddr_un& address) {
    if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      if (errno != EINPROGRESS && errno != EINTR) return false;
      if (!waitUntilReady(descriptor, POLLOUT)) return false;
      int pending = 0;
      socklen_t size = sizeof pending;
      if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) return false;
      if (pending != 0) {
        errno = pending;
        return false;
      }
    }
    return true;
  }

  // Sends the pieces in order, in as few calls as the peer's room allows. Each send is
  // non-blocking on its own: a blocking one would wait for room for everything, however long
  // the peer takes to make it.
  bool writeFully(int descriptor, iovec* pieces, std::size_t count) {
    while (count > 0 && pieces->iov_len == 0) ++pieces, --count;
    while (count > 0) {
      msghdr message{};
      message.msg_iov = pieces;
      message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
      const ssize_t sent = ::sendmsg(descriptor, &message, kSendFlags | MSG_DONTWAIT);
      if (sent > 0) {
        skipWritten(pieces, count, static_cast<std::size_t>(sent));
        lastProgress_ = Clock::now();
      } else if (sent == 0) {
        errno = EPIPE;  // nothing sets errno for a zero-byte write; this names what happened
        return false;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!waitUntilReady(descriptor, POLLOUT)) return false;
      } else if (errno != EINTR) {
        return false;
      }
    }
    return true;
  }

  // Reads exactly `count` bytes. `expectWait`: the peer is known not to have answered yet, so
  // the first attempt waits for readiness rather than finding nothing.
  bool readFully(int descriptor, char* buffer, std::size_t count, bool expectWait) {
    bool wait = expectWait;
    while (count > 0) {
      if (wait && !waitUntilReady(descriptor, POLLIN)) return false;
      const ssize_t received = ::recv(descriptor, buffer, count, MSG_DONTWAIT);
      wait = false;
      if (received > 0) {
        buffer += received;
        count -= static_cast<std::size_t>(received);
        lastProgress_ = Clock::now();
      } else if (received == 0) {
        errno = ECONNRESET;  // the peer closed before the frame was complete
        return false;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait = true;
      } else if (errno != EINTR) {
        return false;
      }
    }
    return true;
  }

 private:
  // True once the descriptor reports readiness, an error or a hang-up (the transfer that
  // follows tells which); false with errno set when the bounds pass or poll fails.
  bool waitUntilReady(int descriptor, short events) {
    for (;;) {
      const auto deadline = std::min(lastProgress_ + limits_.idle, started_ + limits_.total);
      const auto now = Clock::now();
      if (now >= deadline) {
        errno = ETIMEDOUT;
        return false;
      }
      const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      pollfd entry{descriptor, events, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(remaining, INT_MAX)));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
  }

  SocketTimeLimits limits_;
  Clock::time_point started_;
  Clock::time_point lastProgress_;
};

// The reply half of a call: one frame read from the connected socket, which is closed once the
// payload is in. The payload is handed on as it came.
Outcome readReply(SocketDescriptor& socket, SocketExchange& exchange) {
  Outcome outcome;
  unsigned char replyField[4];
  if (!exchange.readFully(socket.get(), reinterpret_cast<char*>(replyField), sizeof replyField, true)) {
    outcome.reply = agentSocketError(socket, outcome.error);
    return outcome;
  }
  const std::uint32_t replyLength = (std::uint32_t{replyField[0]} << 24) | (std::uint32_t{replyField[1]} << 16) |
                                    (std::uint32_t{replyField[2]} << 8) | std::uint32_t{replyField[3]};
  // Tested before anything is allocated; the payload of a refused frame is never read.
  if (replyLength == 0 || replyLength > kMaxFramePayload) {
    socket.close();
    outcome.error = posixError(kInvalidReplyLengthCode, kInvalidReplyLength);
    return outcome;
  }

  std::string payload(replyLength, '\0');
  if (!exchange.readFully(socket.get(), payload.data(), replyLength, false)) {
    outcome.reply = agentSocketError(socket, outcome.error);
    return outcome;
  }
  socket.close();
  outcome.reply = std::move(payload);
  return outcome;
}

Outcome exchangeWithAgent(const json::object& request, const SocketTimeLimits& limits) {
  SocketExchange exchange(limits);
  Outcome outcome;

  std::string payload;
  JsonError encodeError;
  if (!appendCompactJson(request, payload, &encodeError)) {
    if (encodeError.code != 0 || !encodeError.description.empty()) {
      outcome.error = MCPAgentError::fromJson(encodeError);
    }
    return outcome;
  }
  // Refused before any socket exists; the caller shows its text for an unreachable agent.
  if (payload.size() > kMaxFramePayload) return outcome;

  SocketDescriptor socket(createStreamSocket());
  if (!socket.valid() || !prepareSocket(socket.get())) {
    outcome.reply = agentSocketError(socket, outcome.error);
    return outcome;
  }

  const char* pathValue = std::getenv("REVOZO_AGENT_SOCKET");
  const std::string_view path = pathValue ? pathValue : "";
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() > kMaxSocketPathBytes) {
    socket.close();
    outcome.error = posixError(kSocketPathTooLongCode, kPathTooLong);
    return outcome;
  }
  static_assert(sizeof address.sun_path > kMaxSocketPathBytes, "the path must fit with its terminating zero");
  std::memcpy(address.sun_path, path.data(), path.size());
  if (!exchange.connectWithin(socket.get(), address)) {
    outcome.reply = agentSocketError(socket, outcome.error);
    return outcome;
  }

  const auto requestLength = static_cast<std::uint32_t>(payload.size());
  char lengthField[4] = {
      static_cast<char>(requestLength >> 24), static_cast<char>(requestLength >> 16),
      static_cast<char>(requestLength >> 8), static_cast<char>(requestLength)};
  // The length field and the payload leave together, so the agent wakes once for the frame.
  iovec frame[2] = {{lengthField, sizeof lengthField}, {payload.data(), payload.size()}};
  if (!exchange.writeFully(socket.get(), frame, 2)) {
    outcome.reply = agentSocketError(socket, outcome.error);
    return outcome;
  }

  return readReply(socket, exchange);
}

void deliver(SerialQueue& messageQueue, TransportCompletion completion, Outcome outcome) {
  messageQueue.post([completion = std::move(completion), outcome = std::move(outcome)]() mutable {
    completion(std::move(outcome.reply), std::move(outcome.error));
  });
}

struct WorkerCall {
  json::object request;
  TransportCompletion completion;
  SerialQueue& messageQueue;
  SocketTimeLimits limits;
};

}  // namespace

namespace detail {

AgentSocketReply readAgentSocketReply(int descriptor, const SocketTimeLimits& limits) {
  SocketDescriptor socket(descriptor);
  SocketExchange exchange(limits);
  return readReply(socket, exchange);
}

}  // namespace detail

void callAgentSocket(const json::object& request, TransportCompletion completion, SerialQueue& messageQueue,
                     const SocketTimeLimits& limits) {
  // Out of memory part way (the reply's buffer, most likely), the call fails with that; the
  // socket has been closed on the way out.
  Outcome outcome;
  if (!withinMemory([&] { outcome = exchangeWithAgent(request, limits); })) {
    outcome = Outcome{};
    outcome.error = MCPAgentError{AgentErrorDomain::posix, ENOMEM, std::nullopt};
  }
  deliver(messageQueue, std::move(completion), std::move(outcome));
}

void startAgentSocketCall(json::object request, TransportCompletion completion, SerialQueue& messageQueue,
                          const SocketTimeLimits& limits) {
  // The completion is handed over only once everything that allocates has succeeded.
  std::shared_ptr<WorkerCall> call;
  UniqueFunction<void()> job;
  if (!withinMemory([&] {
        call = std::make_shared<WorkerCall>(WorkerCall{std::move(request), nullptr, messageQueue, limits});
        job = [call] { callAgentSocket(call->request, std::move(call->completion), call->messageQueue, call->limits); };
      })) {
    completion(std::nullopt, MCPAgentError{AgentErrorDomain::posix, ENOMEM, std::nullopt});
    return;
  }
  call->completion = std::move(completion);
  if (!runInBackground(job)) {
    // The background lane could not be started; the call still ends in its one delivery.
    Outcome outcome;
    outcome.error = posixError(EAGAIN, kCommunicationFailure);
    deliver(messageQueue, std::move(call->completion), std::move(outcome));
  }
}

}  // namespace revozo
