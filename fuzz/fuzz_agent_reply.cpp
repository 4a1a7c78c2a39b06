// An agent's answer body through what both transports do with it: read into an AgentReply, then
// handed to finishToolCall, which writes the reply line. The value model is the oracle: reading
// from the text must accept and refuse the same bodies, with the same errors, and write the same
// text with the same "isError"; checking the body as it arrives in pieces must find the same.
// The HTTP transport's status check runs only inside a real transfer and is not reached here.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "bridge/agent_reply.hpp"
#include "bridge/tool_call.hpp"
#include "fuzz_support.hpp"
#include "platform/json.hpp"
#include "support/capturing_output.hpp"

namespace revozo::fuzz {
namespace {

// The request ids a reply may carry, chosen by the input's size so that the bytes stay the body.
MessageId idFor(std::size_t size) {
  switch (size % 4) {
    case 0: return std::nullopt;
    case 1: return json::value(nullptr);
    case 2: return json::value(7);
    default: return json::value("call-\xC3\xA9\"\\");
  }
}

}  // namespace
}  // namespace revozo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace revozo;
  using namespace revozo::fuzz;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  JsonError parseError;
  std::optional<AgentReply> reply = AgentReply::read(body, &parseError);
  JsonError valueError;
  const std::optional<json::value> value = parseJsonContainer(body, &valueError);
  require(reply.has_value() == value.has_value(), "the one-pass reading accepts what the value model accepts");
  std::optional<MCPAgentError> error;
  if (!reply) {
    require(parseError.code == valueError.code && parseError.description == valueError.description,
            "a refused body gives the value model's error", parseError.description);
    error = MCPAgentError::fromJson(parseError);
  } else {
    const AgentReply fromValue = AgentReply::fromValue(*value);
    require(reply->escapedText() == fromValue.escapedText(), "the one-pass text is the value model's text");
    require(reply->isError() == fromValue.isError(), "the one-pass \"isError\" is the value model's");
  }

  // Checked as it arrives, in pieces of a size the input chooses, the body reads the same.
  {
    const std::unique_ptr<char[]> buffer(new char[size + 1]);
    if (size > 0) std::memcpy(buffer.get(), data, size);
    AgentReplyCheck check(std::string_view(buffer.get(), size));
    const std::size_t piece = size == 0 ? 1 : data[0] % 13 + 1;
    for (std::size_t arrived = piece; arrived < size; arrived += piece) check.arrived(arrived);
    const StreamedPrettyJson pieces = check.finish(size);
    const StreamedPrettyJson whole = checkPrettyJsonEscapedFromText(body, "ok");
    require(pieces.parsed == whole.parsed && pieces.readError.code == whole.readError.code &&
                pieces.readError.description == whole.readError.description,
            "a body checked as it arrives is read as it is whole", pieces.readError.description);
    require(!whole.parsed || (pieces.repeatsKey == whole.repeatsKey &&
                              pieces.writeError.has_value() == whole.writeError.has_value() &&
                              pieces.watchedMember == whole.watchedMember),
            "a body checked as it arrives has the facts it has whole");
  }

  const MessageId id = idFor(size);
  revozo::testing::CapturingOutput output;
  // Armed, with no processor behind it: finishing it only disarms it.
  FinishCurrentMessage finish{std::weak_ptr<MCPMessageProcessor>()};
  finishToolCall(output, id, finish, std::move(reply), error);
  require(!finish, "finishToolCall finishes the message");

  const auto lines = output.lines();
  const auto diagnostics = output.diagnostics();
  require(diagnostics.empty(), "a tool result never needs a diagnostic", diagnostics.empty() ? "" : diagnostics[0]);
  require(lines.size() == 1, "one reply line per tool call");
  const json::object envelope = checkReplyLine(lines[0], id);
  const ToolResult result = checkToolResult(envelope, lines[0]);
  if (value) {
    checkReplyText(result, *value, lines[0]);
  } else {
    require(result.isError, "an unreadable answer is an error", lines[0]);
    require(!parseError.description.empty() && result.text == parseError.description,
            "an unreadable answer gives the reader's description", lines[0]);
  }
  return 0;
}
