// The out-of-memory agent error's text, made before it can be needed.
#include "bridge/agent_error.hpp"

#include <cerrno>
#include <cstring>

namespace revozo {

namespace {

// Copied while the process starts: strerror may reuse its buffer on a later call, and once
// memory has run out there is none for a copy.
const std::string kOutOfMemoryText = std::strerror(ENOMEM);

}  // namespace

MCPAgentError MCPAgentError::outOfMemory() { return lasting(kOutOfMemoryText); }

}  // namespace revozo
