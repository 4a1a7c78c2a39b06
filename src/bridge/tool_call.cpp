// Tool-call forwarding: a "tools/call" message becomes one agent call, and its outcome the tool
// result.
#include "bridge/tool_call.hpp"

#include <string_view>

#include "platform/out_of_memory.hpp"
#include "tools/tool_catalogue.hpp"

namespace revozo {

namespace {

constexpr std::int64_t kInvalidParams = -32602;
constexpr std::string_view kUnreachableText = "Could not reach Revozo.";
constexpr std::string_view kUnencodableReplyText = "Could not encode Revozo response.";
constexpr std::string_view kOkKey = "ok";

// The text-to-truth rule for strings: true when, after leading white space, an optional sign
// and leading zeros, the first character is Y, y, T, t or a digit from 1 to 9.
bool stringTruthValue(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f' || s[i] == '\v')) ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  while (i < s.size() && s[i] == '0') ++i;
  if (i == s.size()) return false;
  const char c = s[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// The tool result, {"content":[{"type":"text","text":TEXT}],"isError":BOOL}, around a text that
// `writeText` writes as it reads inside a JSON string literal; the stateless revision's members
// come around it for that revision.
void writeToolResult(MessageOutput& output, const MessageId& id, Generation generation, bool isError,
                     const std::function<void(BlockText&)>& writeText) {
  const bool stateless = generation == Generation::stateless;
  writeResultResponse(output, id, [&](BlockText& result) {
    result.append(stateless ? kStatelessResultHead : "{");
    result.append(R"("content":[{"type":"text","text":")");
    writeText(result);
    result.append(isError ? R"("}],"isError":true)" : R"("}],"isError":false)");
    result.append(stateless ? kStatelessResultTail : "}");
  });
}

void writeToolResultText(MessageOutput& output, const MessageId& id, Generation generation, bool isError,
                         std::string_view text) {
  writeToolResult(output, id, generation, isError, [text](BlockText& out) { appendEscapedJsonString(text, out); });
}

// The tool result for the agent's reply: read once, its text made as it is read; the text goes
// into the line only once the whole reply has been found sound, so that a reply that fails is
// answered with its error alone.
void writeAgentReplyResult(MessageOutput& output, const MessageId& id, Generation generation,
                           const std::string& agentReply) {
  const PreparedReplyText reply = prepareReplyText(agentReply, kOkKey);
  if (reply.readError) {
    if (reply.readError->code == kJsonOutOfMemory) {
      writeToolResultText(output, id, generation, true, MCPAgentError::outOfMemory().text());
    } else {
      writeToolResultText(output, id, generation, true, MCPAgentError::fromJson(*reply.readError).text());
    }
    return;
  }
  const bool isError = reply.watchedMember && okValueIsFalse(*reply.watchedMember);
  if (!reply.writeError) {
    writeToolResult(output, id, generation, isError, [&reply](BlockText& out) { reply.writeTo(out); });
  } else if (reply.writeError->code == kJsonOutOfMemory) {
    writeToolResultText(output, id, generation, true, MCPAgentError::outOfMemory().text());
  } else {
    // The writer refuses a value: its description stands in the text's place.
    writeToolResultText(output, id, generation, isError,
                        reply.writeError->description.empty() ? kUnencodableReplyText : reply.writeError->description);
  }
}

}  // namespace

bool okValueIsFalse(const json::value& ok) {
  switch (ok.kind()) {
    case json::kind::bool_: return !ok.get_bool();
    case json::kind::int64: return ok.get_int64() == 0;
    case json::kind::uint64: return ok.get_uint64() == 0;
    case json::kind::double_: return ok.get_double() == 0.0;
    case json::kind::string: return !stringTruthValue(std::string_view(ok.get_string().data(), ok.get_string().size()));
    default: return false;
  }
}

ToolCallContext makeToolCallContext(MessageOutput& output, SerialQueue& messageQueue) {
  return ToolCallContext{
      output,
      [&messageQueue](AgentEndpoint endpoint, json::object request, TransportCompletion completion) {
        return startAgentCall(std::move(endpoint), std::move(request), std::move(completion), messageQueue);
      },
      nullptr,
  };
}

void forwardToolCall(ToolCallContext& context, const json::object& message, const MessageId& id,
                     FinishCurrentMessage finishCurrentMessage, Generation generation) {
  static const json::object kNoParams;
  const json::value* paramsValue = message.if_contains("params");
  const json::object& params = paramsValue && paramsValue->is_object() ? paramsValue->get_object() : kNoParams;

  std::optional<std::string_view> name;
  if (const json::value* n = params.if_contains("name"); n && n->is_string()) {
    name = std::string_view(n->get_string().data(), n->get_string().size());
  }
  const std::optional<std::string_view> command = agentCommandForTool(name);
  if (!command) {
    // Answered with or without an id; without one the reply carries a null "id".
    if (!withinMemory([&] {
          writeErrorResponse(context.output, id, kInvalidParams,
                             "Unknown tool: " + std::string(name ? *name : "(missing)"));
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
    finishToolCall(context.output, id, finishCurrentMessage, std::nullopt, MCPAgentError::outOfMemory(), generation);
    return;
  }
  auto onOutcome = [&context, id = std::move(replyId), finish = std::move(finishCurrentMessage), generation](
                       AgentOutcome outcome) mutable {
    context.callInProgress.reset();
    // A stopped call is not answered, and neither is a cancelled one whose real outcome was
    // already on its way when it was stopped.
    if (outcome.stopped || finish.cancelled()) {
      finish();
      return;
    }
    finishToolCall(context.output, id, finish, std::move(outcome.reply), std::move(outcome.error), generation);
  };
  TransportCompletion completion;
  AgentEndpoint endpoint;
  // Wrapping it allocates before anything is moved: on failure onOutcome still holds the finish.
  if (!withinMemory([&] {
        endpoint = AgentEndpoint::fromEnvironment();
        completion = std::move(onOutcome);
      })) {
    onOutcome(AgentOutcome::failure(MCPAgentError::outOfMemory()));
    return;
  }
  // A completion that has already run when this returns comes with no stop signal.
  context.callInProgress = context.startCall(std::move(endpoint), std::move(request), std::move(completion));
}

Method toolsCallMethod(ToolCallContext& context, Generation generation) {
  return Method{"tools/call",
                [&context, generation](const json::object& message, const MessageId& id, FinishCurrentMessage finish) {
                  forwardToolCall(context, message, id, std::move(finish), generation);
                },
                generation,
                [&context] {
                  if (context.callInProgress) context.callInProgress->stop();
                }};
}

void finishToolCall(MessageOutput& output, const MessageId& id, FinishCurrentMessage& finishCurrentMessage,
                    std::optional<std::string> agentReply, std::optional<MCPAgentError> error,
                    Generation generation) {
  // A reply that cannot be built for lack of memory gets the encoding diagnostic in its place;
  // the message is finished all the same.
  if (!withinMemory([&] {
        if (agentReply) {
          writeAgentReplyResult(output, id, generation, *agentReply);
        } else {
          writeToolResultText(output, id, generation, true, error ? error->text() : std::string(kUnreachableText));
        }
      })) {
    writeOutOfMemoryFailure(output);
  }
  finishCurrentMessage();
}

}  // namespace revozo
