// What the two agent transports share. Each is one exchange, (agent request, limits, stop) ->
// outcome, that runs on the I/O lane; startAgentCall hands the single outcome to the message
// queue. A transport only moves bytes: it delivers the agent's reply exactly as received, or why
// there is none, and never reads the reply itself.
#pragma once

#include <cassert>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "bridge/agent_error.hpp"
#include "platform/io_lane.hpp"
#include "platform/json.hpp"
#include "platform/serial_queue.hpp"
#include "platform/unique_function.hpp"

namespace revozo {

// An agent that accepts the connection and then stalls must not hold every later message back.
struct AgentLimits {
  std::chrono::milliseconds idle{30'000};   // connecting, or no byte moving, for this long
  std::chrono::milliseconds total{31'000};  // no outcome this long after the start
};

// Where the agent is, read from the environment once per call: REVOZO_AGENT_SOCKET when it is
// set and not empty, else REVOZO_AGENT_URL when it is present (even empty), else the default URL.
struct AgentEndpoint {
  enum class Transport { socket, http };
  Transport transport = Transport::http;
  std::string address;  // the socket's path or the URL text

  static AgentEndpoint fromEnvironment();
};

inline constexpr const char* kDefaultAgentURL = "http://127.0.0.1:48765/agent";

// The end of one exchange: the reply's bytes and no error; no reply and an error; neither (the
// call could not be made and gave no reason); or stopped before it ended.
struct AgentOutcome {
  std::optional<std::string> reply;
  std::optional<MCPAgentError> error;
  bool stopped = false;

  static AgentOutcome failure(MCPAgentError error) { return AgentOutcome{std::nullopt, std::move(error), false}; }
};

// The completion of one agent call, run on the message queue with the call's outcome. It empties
// itself before it runs: a second call is a fault, loud in a debug build and harmless in a
// release one.
class TransportCompletion {
 public:
  using Function = UniqueFunction<void(AgentOutcome outcome)>;

  TransportCompletion() = default;
  template <typename F>
  TransportCompletion(F&& f) : function_(std::forward<F>(f)) {}

  explicit operator bool() const { return static_cast<bool>(function_); }

  void operator()(AgentOutcome outcome) {
    assert(function_ && "a transport completion was called twice");
    if (!function_) return;
    Function run = std::move(function_);
    function_ = nullptr;
    run(std::move(outcome));
  }

 private:
  Function function_;
};

// One exchange with the agent, start to end, on the calling thread: the request encoded as
// compact JSON and sent to `endpoint`, the reply's bytes received, all within `limits`. `stop`
// ends it within moments with a stopped outcome. Never throws; running out of memory is an
// ENOMEM error.
AgentOutcome exchangeWithAgent(const AgentEndpoint& endpoint, const json::object& request, const AgentLimits& limits,
                               const StopSignal& stop);

// Runs exchangeWithAgent on the I/O lane and hands its outcome to `completion` on `messageQueue`,
// exactly once. Returns the call's stop signal: stopping it ends the exchange within moments,
// and the completion then receives a stopped outcome (unless the real one was already on its
// way). Called on the message queue; returns at once.
std::shared_ptr<StopSignal> startAgentCall(AgentEndpoint endpoint, json::object request, TransportCompletion completion,
                                           SerialQueue& messageQueue, const AgentLimits& limits = {});

}  // namespace revozo
