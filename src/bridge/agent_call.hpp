// One agent call: where the agent is, and the exchange over its transport, (agent request,
// limits, stop) -> outcome, run on the I/O lane with its single outcome handed to the message
// queue.
#pragma once

#include <memory>
#include <string>

#include "bridge/transport.hpp"
#include "platform/io_lane.hpp"
#include "platform/json.hpp"
#include "platform/serial_queue.hpp"

namespace revozo {

inline constexpr const char* kDefaultAgentURL = "http://127.0.0.1:48765/agent";

// Where the agent is, read from the environment once per call: REVOZO_AGENT_SOCKET when it is
// set and not empty, else REVOZO_AGENT_URL when it is present (even empty), else the default URL.
struct AgentEndpoint {
  enum class Transport { socket, http };
  Transport transport = Transport::http;
  std::string address;  // the socket's path or the URL text

  static AgentEndpoint fromEnvironment();
};

// One exchange with the agent, start to end, on the calling thread: the request encoded as
// compact JSON and sent to `endpoint`, the reply's bytes received, all within `limits`. `stop`
// ends it within moments with a stopped outcome. Running out of memory part way throws, with
// whatever the exchange opened closed on the way out.
AgentOutcome exchangeWithAgent(const AgentEndpoint& endpoint, const json::object& request, const AgentLimits& limits,
                               const StopSignal& stop);

// Runs exchangeWithAgent on the I/O lane and hands its outcome to `completion` on `messageQueue`,
// exactly once: an exchange that runs out of memory, or a lane that cannot be started, is a
// failed outcome. Returns the call's stop signal: stopping it ends the exchange within moments,
// and the completion then receives a stopped outcome (unless the real one was already on its
// way); none when the lane cannot be started, whose failed outcome needs no stopping. Called
// on the message queue; returns at once. Takes `completion` only once nothing can fail: when
// there is no memory to start the call it throws, and `completion` is left as it was.
std::shared_ptr<StopSignal> startAgentCall(AgentEndpoint endpoint, json::object request, TransportCompletion& completion,
                                           SerialQueue& messageQueue, const AgentLimits& limits = {});

}  // namespace revozo
