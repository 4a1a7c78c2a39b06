// The agent HTTP transport: one agent request as an HTTP POST, with the client's idle timeout
// and a watchdog on the message queue. callAgentHTTP runs on the message queue; its outcome is
// delivered there exactly once, possibly before callAgentHTTP returns.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "bridge/transport.hpp"
#include "platform/json.hpp"
#include "platform/serial_queue.hpp"

namespace revozo {

inline constexpr const char* kDefaultAgentURL = "http://127.0.0.1:48765/agent";

struct HTTPTimeLimits {
  std::chrono::milliseconds idle{30'000};      // connect, or no byte moved, for this long
  std::chrono::milliseconds watchdog{31'000};  // no outcome this long after the start
};

// One pending HTTP call, shared by the client's callback and the watchdog. Whichever reaches the
// message queue first delivers; the other is absorbed. Used on the message queue only.
class MCPHTTPCall {
 public:
  explicit MCPHTTPCall(TransportCompletion completion) : reply(std::move(completion)) {}

  void finishWithResponse(std::optional<std::string> response, std::optional<MCPAgentError> error);

  bool finished = false;
  TransportCompletion reply;  // empty once used
};

// Reads REVOZO_AGENT_URL afresh (the default endpoint when the variable is absent).
void callAgentHTTP(const json::object& request, TransportCompletion completion, SerialQueue& messageQueue,
                   const HTTPTimeLimits& limits = {});

}  // namespace revozo
