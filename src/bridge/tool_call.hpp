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
#include "protocol/message_processor.hpp"
#include "protocol/output.hpp"

namespace revozo {

// Starts one agent call, as startAgentCall does: the completion runs later, on the message
// queue, exactly once. Returns the call's stop signal (none when the completion has already run).
using StartAgentCall = std::function<std::shared_ptr<StopSignal>(AgentEndpoint endpoint, json::object request,
                                                                  TransportCompletion completion)>;

struct ToolCallContext {
  MessageOutput& output;
  StartAgentCall startCall;
};

// The product's agent calls, delivering on `messageQueue`.
ToolCallContext makeToolCallContext(MessageOutput& output, SerialQueue& messageQueue);

// Makes the message's one agent call through `context`, which must outlive it; its outcome
// becomes the tool result, sent as `reply`. Cancelling the request stops the call, which is
// then ended without a reply.
void forwardToolCall(ToolCallContext& context, const json::object& message, PendingReply reply);

// What a call's outcome becomes: reads the agent's reply once and sends the tool result as
// `reply`. A result that cannot be made for lack of memory is the encoding diagnostic on `output`
// and the internal error.
void finishToolCall(MessageOutput& output, PendingReply reply, std::optional<std::string> agentReply,
                    std::optional<MCPAgentError> error);

// Whether the value of an agent reply's "ok" member reads as false.
bool okValueIsFalse(const json::value& ok);

}  // namespace revozo
