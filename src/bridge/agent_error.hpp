// What a transport delivers when it has no agent reply: an error domain, a signed code and an
// optional description. Only text() ever reaches the assistant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json.hpp"

namespace revozo {

enum class AgentErrorDomain {
  posix,       // socket transport; codes are errno values
  url,         // HTTP transport's own failures (-1000, -1001, -1011)
  json,        // the JSON reader and writer
  httpClient,  // the HTTP client's failures; codes are its own
};

inline constexpr std::int64_t kURLErrorUnsupportedURL = -1000;
inline constexpr std::int64_t kURLErrorTimedOut = -1001;
inline constexpr std::int64_t kURLErrorBadServerResponse = -1011;

struct MCPAgentError {
  AgentErrorDomain domain = AgentErrorDomain::posix;
  std::int64_t code = 0;
  std::optional<std::string> description;

  // The description, or the standard text for the domain and code when there is none.
  std::string text() const;

  static MCPAgentError fromJson(const JsonError& error) {
    return MCPAgentError{AgentErrorDomain::json, error.code, error.description};
  }
  // A call that could not be made, or whose reply could not be held or shown, for lack of memory.
  static MCPAgentError outOfMemory();
};

}  // namespace revozo
