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
  // The stop signal of the agent call in progress, if any. Stopping it ends the call without a
  // reply; the message is ended once the exchange has ended.
  std::shared_ptr<StopSignal> callInProgress;
};

// The product's agent calls, delivering on `messageQueue`.
ToolCallContext makeToolCallContext(MessageOutput& output, SerialQueue& messageQueue);

// Makes the message's one agent call; its outcome becomes the tool result of `generation`, sent
// as `reply`. A call the host cancels meanwhile is ended without a reply.
void forwardToolCall(ToolCallContext& context, const json::object& message, PendingReply reply,
                     Generation generation = Generation::handshake);

// The processor's "tools/call" entry of `generation`: forwardToolCall through `context`, which
// must outlive it; cancelling the request stops the call in progress.
Method toolsCallMethod(ToolCallContext& context, Generation generation = Generation::handshake);

// What a call's outcome becomes: reads the agent's reply once and sends the tool result as
// `reply`. A result that cannot be made for lack of memory is the encoding diagnostic on `output`
// and the internal error.
void finishToolCall(MessageOutput& output, PendingReply reply, std::optional<std::string> agentReply,
                    std::optional<MCPAgentError> error, Generation generation = Generation::handshake);

// Whether the value of an agent reply's "ok" member reads as false.
bool okValueIsFalse(const json::value& ok);

}  // namespace revozo
