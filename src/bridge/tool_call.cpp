// Tool-call forwarding: a "tools/call" message becomes one agent call, and its outcome the tool
// result.
#include "bridge/tool_call.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/json_writer.hpp"
#include "platform/out_of_memory.hpp"
#include "platform/reply_text.hpp"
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

// The tool result's members, "content":[{"type":"text","text":TEXT}],"isError":BOOL, around a
// text that `writeText` writes as it reads inside a JSON string literal.
void sendToolResult(PendingReply& reply, bool isError, const WriteText& writeText) {
  // One reference captured, which the line's writer holds without allocating.
  const struct {
    bool isError;
    const WriteText& writeText;
  } parts{isError, writeText};
  reply.sendResult([&parts](BlockText& result) {
    result.append(R"("content":[{"type":"text","text":")");
    parts.writeText(result);
    result.append(parts.isError ? R"("}],"isError":true)" : R"("}],"isError":false)");
  });
}

void sendToolResultText(PendingReply& reply, bool isError, std::string_view text) {
  sendToolResult(reply, isError, [text](BlockText& out) { appendEscapedJsonString(text, out); });
}

// The tool result for the agent's reply: read once, its text made as it is read; the text goes
// into the line only once the whole reply has been found sound, so that a reply that fails is
// answered with its error alone.
void sendAgentReplyResult(PendingReply& reply, const std::string& agentReply) {
  const PreparedReplyText text = prepareReplyText(agentReply, kOkKey);
  if (text.readError) {
    sendToolResultText(reply, true, MCPAgentError::fromJson(*text.readError).text());
    return;
  }
  const bool isError = text.watchedMember && okValueIsFalse(*text.watchedMember);
  if (!text.writeError) {
    sendToolResult(reply, isError, [&text](BlockText& out) { text.writeTo(out); });
  } else {
    // The writer refuses a value: its description stands in the text's place.
    sendToolResultText(reply, isError,
                       text.writeError->description.empty() ? kUnencodableReplyText : text.writeError->description);
  }
}

// What a call that ran out of memory is answered with; written without any.
void sendOutOfMemoryResult(PendingReply& reply) { sendToolResultText(reply, true, std::strerror(ENOMEM)); }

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

ToolCallContext makeToolCallContext(SerialQueue& messageQueue) {
  return ToolCallContext{
      [&messageQueue](AgentEndpoint endpoint, json::object request, TransportCompletion& completion) {
        return startAgentCall(std::move(endpoint), std::move(request), completion, messageQueue);
      },
  };
}

void forwardToolCall(ToolCallContext& context, const json::object& message, PendingReply& reply) {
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
    reply.sendError(kInvalidParams, "Unknown tool: " + std::string(name ? *name : "(missing)"));
    return;
  }

  // The reply is shared by the completion, which ends it, and this function, which gives the
  // request the call's stop signal once the call has begun.
  std::shared_ptr<PendingReply> held;
  TransportCompletion completion;
  const bool started = withinMemory([&] {
    json::object request;
    request.reserve(2);
    request.emplace("command", json::string_view(command->data(), command->size()));
    const json::value* arguments = params.if_contains("arguments");
    request.emplace("arguments", arguments && arguments->is_object() ? arguments->get_object() : json::object{});
    AgentEndpoint endpoint = AgentEndpoint::fromEnvironment();
    held = std::make_shared<PendingReply>();
    completion = [held](AgentOutcome outcome) {
      // A stopped call is not answered, and neither is a cancelled one whose real outcome was
      // already on its way when it was stopped.
      if (outcome.stopped || held->cancelled()) {
        held->finish();
        return;
      }
      finishToolCall(std::move(*held), std::move(outcome.reply), std::move(outcome.error));
    };
    *held = std::move(reply);
    held->stopOnCancel(context.startCall(std::move(endpoint), std::move(request), completion));
  });
  if (started) return;
  // Out of memory before the call took the completion: the call fails for that, here.
  if (reply) {
    sendOutOfMemoryResult(reply);
  } else if (completion) {
    completion(AgentOutcome::failure(MCPAgentError::outOfMemory()));
  }
}

void finishToolCall(PendingReply reply, std::optional<std::string> agentReply, std::optional<MCPAgentError> error) {
  // Nothing of the result is written before it is all made: one that cannot be made for lack of
  // memory leaves the reply free to say so.
  if (!withinMemory([&] {
        if (agentReply) {
          sendAgentReplyResult(reply, *agentReply);
        } else {
          sendToolResultText(reply, true, error ? error->text() : kUnreachableText);
        }
      })) {
    sendOutOfMemoryResult(reply);
  }
}

}  // namespace revozo
