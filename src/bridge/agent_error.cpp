// The texts an agent call's failure shows.
#include "bridge/agent_error.hpp"

#include <cerrno>
#include <cstring>

namespace revozo {

// Carries no description, so text() words it through strerror(ENOMEM).
MCPAgentError MCPAgentError::outOfMemory() { return MCPAgentError{AgentErrorDomain::posix, ENOMEM, std::nullopt}; }

std::string MCPAgentError::text() const {
  // Tests presence, not content: an empty description is returned as it is.
  if (description) return *description;
  switch (domain) {
    case AgentErrorDomain::url:
      if (code == kURLErrorUnsupportedURL) return "unsupported URL";
      if (code == kURLErrorTimedOut) return "The request timed out.";
      if (code == kURLErrorBadServerResponse) return "bad server response";
      break;
    case AgentErrorDomain::posix:
      // The returned std::string copies strerror's buffer, which a later call may overwrite.
      return std::strerror(static_cast<int>(code));
    case AgentErrorDomain::json:
    case AgentErrorDomain::httpClient:
      break;
  }
  // Reached by any code without its own wording: url with -1005 ends in "(error -1005)".
  return "The operation couldn't be completed. (error " + std::to_string(code) + ")";
}

}  // namespace revozo
