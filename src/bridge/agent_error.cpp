#include "bridge/agent_error.hpp"

#include <cstring>

namespace revozo {

std::string MCPAgentError::text() const {
  if (description) return *description;
  switch (domain) {
    case AgentErrorDomain::url:
      if (code == kURLErrorUnsupportedURL) return "unsupported URL";
      if (code == kURLErrorTimedOut) return "The request timed out.";
      if (code == kURLErrorBadServerResponse) return "bad server response";
      break;
    case AgentErrorDomain::posix:
      return std::strerror(static_cast<int>(code));
    case AgentErrorDomain::json:
    case AgentErrorDomain::httpClient:
      break;
  }
  return "The operation couldn't be completed. (error " + std::to_string(code) + ")";
}

}  // namespace revozo
