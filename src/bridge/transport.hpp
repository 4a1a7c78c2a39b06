// What the two agent transports hand back for one call. A transport only moves bytes: it
// delivers the agent's reply exactly as received, or why there is none, and never reads the
// reply itself. The completion runs on the message queue, exactly once per call.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>

#include "bridge/agent_error.hpp"
#include "platform/unique_function.hpp"

namespace revozo {

// The completion of one agent call. It is called with the reply's bytes and no error, no reply
// and an error, or neither (the call could not be made and gave no reason). It empties itself
// before it runs: a second call is a fault, loud in a debug build and harmless in a release one.
class TransportCompletion {
 public:
  using Function = UniqueFunction<void(std::optional<std::string> reply, std::optional<MCPAgentError> error)>;

  TransportCompletion() = default;
  template <typename F>
  TransportCompletion(F&& f) : function_(std::forward<F>(f)) {}

  explicit operator bool() const { return static_cast<bool>(function_); }

  void operator()(std::optional<std::string> reply, std::optional<MCPAgentError> error) {
    assert(function_ && "a transport completion was called twice");
    if (!function_) return;
    Function run = std::move(function_);
    function_ = nullptr;
    run(std::move(reply), std::move(error));
  }

 private:
  Function function_;
};

}  // namespace revozo
