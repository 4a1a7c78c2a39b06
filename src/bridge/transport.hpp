// What the two agent transports share: the limits of an exchange, its outcome, and the
// completion that receives the outcome. A transport only moves bytes: it delivers the agent's
// reply exactly as received, or why there is none, and never reads the reply itself.
#pragma once

#include <cassert>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "bridge/agent_error.hpp"
#include "platform/io_lane.hpp"
#include "platform/unique_function.hpp"

namespace revozo {

// An agent that accepts the connection and then stalls must not hold every later message back.
struct AgentLimits {
  std::chrono::milliseconds idle{30'000};   // connecting, or no byte moving, for this long
  std::chrono::milliseconds total{31'000};  // no outcome this long after the start
};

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

}  // namespace revozo
