// The agent socket transport: one agent request over a Unix-domain stream socket, one
// length-prefixed frame each way. callAgentSocket blocks the thread it runs on, within its time
// bounds; its outcome is delivered on the message queue, exactly once.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "bridge/transport.hpp"
#include "platform/json.hpp"
#include "platform/serial_queue.hpp"

namespace revozo {

// Largest payload of a frame in either direction.
inline constexpr std::size_t kMaxFramePayload = 8'388'608;
// Longest socket path, in bytes: the smallest path field among supported platforms (104 bytes
// on macOS) less the terminating zero.
inline constexpr std::size_t kMaxSocketPathBytes = 103;
// Error codes this transport builds itself, numbered as on macOS so the same code reaches the
// assistant on every platform.
inline constexpr int kSocketPathTooLongCode = 63;
inline constexpr int kInvalidReplyLengthCode = 40;

// An agent that accepts the connection and then stalls must not hold every later message
// back: no byte moved for `idle`, or `total` in all, ends the call.
struct SocketTimeLimits {
  std::chrono::milliseconds idle{30'000};
  std::chrono::milliseconds total{31'000};
};

// Runs the whole exchange on the calling thread (a background worker), reading the socket path
// from REVOZO_AGENT_SOCKET, then hands the completion to `messageQueue`.
void callAgentSocket(const json::object& request, TransportCompletion completion, SerialQueue& messageQueue,
                     const SocketTimeLimits& limits = {});

// Starts callAgentSocket on the background lane and returns at once.
void startAgentSocketCall(json::object request, TransportCompletion completion, SerialQueue& messageQueue,
                          const SocketTimeLimits& limits = {});

namespace detail {

// Test seam: the reply half of a call, on a connected descriptor that it takes over and closes.
// Reads one frame within `limits`, with the same code as every call.
struct AgentSocketReply {
  std::optional<std::string> reply;
  std::optional<MCPAgentError> error;
};
AgentSocketReply readAgentSocketReply(int descriptor, const SocketTimeLimits& limits);

// Test seam: when set, called on the calling thread with each descriptor the transport closes, just
// before it is closed. Every close of a transport socket passes through it.
using SocketCloseObserver = void (*)(int descriptor);
void setSocketCloseObserver(SocketCloseObserver observer);

}  // namespace detail

}  // namespace revozo
