// An agent's answer body as both transports hand it over, through the processor and
// finishToolCall, which reads it once and writes the reply line. The value model is the oracle: the reply must accept and
// refuse the same bodies, with the same errors, and show the same text with the same "isError".
// The HTTP transport's status check runs only inside a real transfer and is not reached here.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/tool_call.hpp"
#include "fuzz_support.hpp"
#include "platform/json.hpp"
#include "support/agent_reply_processor.hpp"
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
  const std::optional<json::value> value = parseJsonContainer(body, &parseError);

  const MessageId id = idFor(size);
  revozo::testing::CapturingOutput output;
  revozo::testing::AgentReplyProcessor(output).call(id, std::string(body));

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
