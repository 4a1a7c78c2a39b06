#include "bridge/tool_call.hpp"

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "bridge/http_transport.hpp"
#include "bridge/socket_transport.hpp"
#include "platform/out_of_memory.hpp"
#include "tools/tool_catalogue.hpp"

namespace revozo {

namespace {

constexpr std::int64_t kInvalidParams = -32602;
constexpr const char* kUnreachableText = "Could not reach Revozo.";

// Shown with the system's own text; made without allocating.
MCPAgentError outOfMemoryForCall() { return MCPAgentError{AgentErrorDomain::posix, ENOMEM, std::nullopt}; }

void writeToolResult(MessageOutput& output, const MessageId& id, const std::optional<AgentReply>& agentReply,
                     const std::optional<MCPAgentError>& error) {
  // The line goes out as the envelope's head, the text and the envelope's tail, never put
  // together: an agent reply's pretty, escaped text is written straight from the agent's text
  // while the line leaves.
  static const json::value kNullId;
  std::string head = R"({"jsonrpc":"2.0","id":)";
  JsonError idError;
  if (!appendCompactJson(id ? *id : kNullId, head, &idError)) {
    writeEncodingFailure(output, idError);
    return;
  }
  head.append(R"(,"result":{"content":[{"type":"text","text":")");

  const std::string_view tail = !agentReply || agentReply->isError() ? R"("}],"isError":true}})"
                                                                       : R"("}],"isError":false}})";
  if (agentReply) {
    output.writeLineProducing(
        head, [&agentReply](FlushingText& text) { agentReply->writeEscapedText(text); }, tail,
        agentReply->expectedEscapedSize());
  } else {
    std::string errorText;
    appendEscapedJsonString(error ? error->text() : kUnreachableText, errorText);
    output.writeLine({head, errorText, tail});
  }
}

}  // namespace

ToolCallContext makeToolCallContext(MessageOutput& output, SerialQueue& messageQueue) {
  return ToolCallContext{
      output,
      [&messageQueue](json::object request, TransportCompletion completion) {
        startAgentSocketCall(std::move(request), std::move(completion), messageQueue);
      },
      [&messageQueue](json::object request, TransportCompletion completion) {
        callAgentHTTP(request, std::move(completion), messageQueue);
      },
  };
}

void forwardToolCall(ToolCallContext& context, const json::object& message, const MessageId& id,
                     FinishCurrentMessage finishCurrentMessage) {
  static const json::object kNoParams;
  const json::value* paramsValue = message.if_contains("params");
  const json::object& params = paramsValue && paramsValue->is_object() ? paramsValue->get_object() : kNoParams;

  std::optional<std::string_view> name;
  if (const json::value* n = params.if_contains("name"); n && n->is_string()) {
    name = std::string_view(n->get_string().data(), n->get_string().size());
  }
  const std::optional<std::string_view> command = agentCommandForTool(name);
  if (!command) {
    if (!withinMemory([&] {
          writeMessage(context.output, makeErrorResponse(id, kInvalidParams,
                                                         "Unknown tool: " + std::string(name ? *name : "(missing)")));
        })) {
      writeOutOfMemoryFailure(context.output);
    }
    finishCurrentMessage();
    return;
  }

  // Everything the call needs is made while this function still holds the message's finish, so
  // that a call that cannot be made for lack of memory is answered here, as a failed call.
  json::object request;
  MessageId replyId;
  if (!withinMemory([&] {
        request.reserve(2);
        request.emplace("command", json::string_view(command->data(), command->size()));
        const json::value* arguments = params.if_contains("arguments");
        request.emplace("arguments", arguments && arguments->is_object() ? arguments->get_object() : json::object{});
        replyId = id;
      })) {
    finishToolCall(context.output, id, finishCurrentMessage, std::nullopt, outOfMemoryForCall());
    return;
  }
  auto onOutcome = [&output = context.output, id = std::move(replyId), finish = std::move(finishCurrentMessage)](
                       std::optional<AgentReply> agentReply, std::optional<MCPAgentError> error) mutable {
    finishToolCall(output, id, finish, std::move(agentReply), std::move(error));
  };
  TransportCompletion completion;
  // Wrapping it allocates before anything is moved: on failure onOutcome still holds the finish.
  if (!withinMemory([&] { completion = std::move(onOutcome); })) {
    onOutcome(std::nullopt, outOfMemoryForCall());
    return;
  }

  const char* socketPath = std::getenv("REVOZO_AGENT_SOCKET");
  if (socketPath && *socketPath) {
    context.sendOverSocket(std::move(request), std::move(completion));
  } else {
    context.sendOverHTTP(std::move(request), std::move(completion));
  }
}

void finishToolCall(MessageOutput& output, const MessageId& id, FinishCurrentMessage& finishCurrentMessage,
                    std::optional<AgentReply> agentReply, std::optional<MCPAgentError> error) {
  if (!withinMemory([&] { writeToolResult(output, id, agentReply, error); })) writeOutOfMemoryFailure(output);
  finishCurrentMessage();
}

}  // namespace revozo
