#include "bridge/tool_call.hpp"

#include <cstdlib>
#include <string_view>

#include "bridge/http_transport.hpp"
#include "bridge/socket_transport.hpp"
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
// `writeText` writes as it reads inside a JSON string literal.
void writeToolResult(MessageOutput& output, const MessageId& id, bool isError,
                     const std::function<void(BlockText&)>& writeText) {
  writeResultResponse(output, id, [&](BlockText& result) {
    result.append(R"({"content":[{"type":"text","text":")");
    writeText(result);
    result.append(isError ? R"("}],"isError":true})" : R"("}],"isError":false})");
  });
}

void writeToolResultText(MessageOutput& output, const MessageId& id, bool isError, std::string_view text) {
  writeToolResult(output, id, isError, [text](BlockText& out) { appendEscapedJsonString(text, out); });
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
    // Answered with or without an id; without one the reply carries a null "id".
    writeErrorResponse(context.output, id, kInvalidParams,
                       "Unknown tool: " + std::string(name ? *name : "(missing)"));
    finishCurrentMessage();
    return;
  }

  json::object request;
  request.reserve(2);
  request.emplace("command", json::string_view(command->data(), command->size()));
  const json::value* arguments = params.if_contains("arguments");
  request.emplace("arguments", arguments && arguments->is_object() ? arguments->get_object() : json::object{});

  TransportCompletion completion =
      [&output = context.output, id, finish = std::move(finishCurrentMessage)](
          std::optional<std::string> agentReply, std::optional<MCPAgentError> error) mutable {
        finishToolCall(output, id, finish, std::move(agentReply), std::move(error));
      };

  const char* socketPath = std::getenv("REVOZO_AGENT_SOCKET");
  if (socketPath && *socketPath) {
    context.sendOverSocket(std::move(request), std::move(completion));
  } else {
    context.sendOverHTTP(std::move(request), std::move(completion));
  }
}

void finishToolCall(MessageOutput& output, const MessageId& id, FinishCurrentMessage& finishCurrentMessage,
                    std::optional<std::string> agentReply, std::optional<MCPAgentError> error) {
  if (!agentReply) {
    writeToolResultText(output, id, true, error ? error->text() : std::string(kUnreachableText));
  } else if (const JsonTextCheck check = checkJsonText(*agentReply, kOkKey); check.readError) {
    writeToolResultText(output, id, true, MCPAgentError::fromJson(*check.readError).text());
  } else {
    // The reply is written from its own text straight into the line, a block at a time; when
    // the writer refuses a value, its description stands in the text's place.
    const bool isError = check.watchedMember && okValueIsFalse(*check.watchedMember);
    writeToolResult(output, id, isError, [&](BlockText& text) {
      JsonError writeError;
      if (!writePrettyJsonEscaped(*agentReply, check, text, &writeError)) {
        appendEscapedJsonString(writeError.description.empty() ? kUnencodableReplyText : writeError.description,
                                text);
      }
    });
  }
  finishCurrentMessage();
}

}  // namespace revozo
