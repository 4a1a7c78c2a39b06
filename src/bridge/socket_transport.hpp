// The agent socket transport: one agent request over a Unix-domain stream socket, one
// length-prefixed frame each way (a 4-byte big-endian payload length, then the payload).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "bridge/transport.hpp"

namespace revozo {

// Largest payload of a frame in either direction.
inline constexpr std::size_t kMaxFramePayload = 8'388'608;
// Longest socket path, in bytes: the smallest path field among supported platforms (104 bytes
// on macOS) less the terminating zero.
inline constexpr std::size_t kMaxSocketPathBytes = 103;

// Connect to `path`, send `payload` as one frame, read one frame back, close; blocking on the
// calling thread within `limits`. A payload over the frame limit is refused before any socket
// exists, with neither reply nor error.
AgentOutcome exchangeOverSocket(const std::string& path, std::string_view payload, const AgentLimits& limits,
                                const StopSignal& stop);

}  // namespace revozo
