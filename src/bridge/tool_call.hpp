// Tool-call forwarding: turns a "tools/call" message into an agent request, sends it over the
// socket or HTTP transport, and turns what comes back into the MCP tool result. Runs on the
// message queue.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "bridge/transport.hpp"
#include "platform/json.hpp"
#include "platform/serial_queue.hpp"
#include "protocol/message_processor.hpp"
#include "protocol/output.hpp"

namespace revozo {

// Starts one agent call; the completion runs later on the message queue (or, for HTTP,
// possibly before the call returns).
using AgentTransport = std::function<void(json::object request, TransportCompletion completion)>;

struct ToolCallContext {
  MessageOutput& output;
  AgentTransport sendOverSocket;  // used when REVOZO_AGENT_SOCKET is set and not empty
  AgentTransport sendOverHTTP;    // used otherwise
};

// The product's transports, delivering on `messageQueue`.
ToolCallContext makeToolCallContext(MessageOutput& output, SerialQueue& messageQueue);

void forwardToolCall(ToolCallContext& context, const json::object& message, const MessageId& id,
                     FinishCurrentMessage finishCurrentMessage);

// The processor's "tools/call" entry: forwardToolCall through `context`, which must outlive it.
Method toolsCallMethod(ToolCallContext& context);

// The transport completion of one call: reads the agent's reply once, writes the tool result
// and finishes the message.
void finishToolCall(MessageOutput& output, const MessageId& id, FinishCurrentMessage& finishCurrentMessage,
                    std::optional<std::string> agentReply, std::optional<MCPAgentError> error);

// Whether the value of an agent reply's "ok" member reads as false.
bool okValueIsFalse(const json::value& ok);

}  // namespace revozo
