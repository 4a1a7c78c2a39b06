// Tool-call forwarding: turns a "tools/call" message into an agent request, sends it over the
// socket or HTTP transport, and turns what comes back into the MCP tool result. Runs on the
// message queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/agent_call.hpp"
#include "platform/json.hpp"
#include "platform/serial_queue.hpp"
#include "protocol/pending_reply.hpp"

namespace revozo {

// Starts one agent call, as startAgentCall does: takes the completion, which then runs later, on
// the message queue, exactly once (or throws for lack of memory, leaving the completion as it
// was). Returns the call's stop signal; none for a call that fails without beginning.
using StartAgentCall = std::function<std::shared_ptr<StopSignal>(AgentEndpoint endpoint, json::object request,
                                                                  TransportCompletion& completion)>;

struct ToolCallContext {
  StartAgentCall startCall;
};

// The product's agent calls, delivering on `messageQueue`.
ToolCallContext makeToolCallContext(SerialQueue& messageQueue);

// Makes the message's one agent call through `context`, which must outlive it; its outcome
// becomes the tool result, sent as `reply` (taken from the caller once the call is under way).
// Cancelling the request stops the call, which is then ended without a reply. A call that
// cannot be made, or answered, for lack of memory is a tool result with "isError" true that
// says so.
void forwardToolCall(ToolCallContext& context, const json::object& message, PendingReply& reply);

// What a call's outcome becomes: reads the agent's reply once and sends the tool result as
// `reply`.
void finishToolCall(PendingReply reply, std::optional<std::string> agentReply, std::optional<MCPAgentError> error);

// Whether the value of an agent reply's "ok" member reads as false.
bool okValueIsFalse(const json::value& ok);

}  // namespace revozo
