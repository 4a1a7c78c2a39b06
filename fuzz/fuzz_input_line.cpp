// Input through the reader, as if on standard input, and each line of it that holds an object
// through the processor and the tool-call path. The agent transport answers once the message has
// been handled: with the agent request echoed back as the reply, with a transport error, or with
// neither, so that the reply writing runs on text the input controls. Then the same input once
// more with every allocation from a size the input chooses refused, as when memory runs out.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/tool_call.hpp"
#include "fuzz_support.hpp"
#include "main/server.hpp"
#include "platform/io_lane.hpp"
#include "platform/json.hpp"
#include "platform/json_writer.hpp"
#include "protocol/message_processor.hpp"
#include "support/capturing_output.hpp"
#include "support/failing_allocator.hpp"
#include "support/input_pipe.hpp"

namespace revozo::fuzz {
namespace {

constexpr std::string_view kInvalidRequestPrefix = "revozo-mcp: invalid JSON-RPC request: ";
constexpr std::string_view kEncodingFailurePrefix = "revozo-mcp: could not encode JSON: ";

enum class AgentBehaviour { echo, error, nothing };

// How many lines the reader makes of `input`: one per line feed, and a last one without.
std::size_t lineCount(std::string_view input) {
  const auto feeds = static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n'));
  return feeds + (!input.empty() && input.back() != '\n' ? 1 : 0);
}

// Whether params._meta names a protocol version, which puts the message in the stateless revision.
bool isStateless(const json::object& message) {
  const json::value* params = message.if_contains("params");
  if (!params || !params->is_object()) return false;
  const json::value* meta = params->get_object().if_contains("_meta");
  return meta && meta->is_object() && meta->get_object().contains("io.modelcontextprotocol/protocolVersion");
}

// Whether the processor answers this message with a line: when it has an "id", and in the
// handshake generation also for "initialize" and "tools/call" without one.
bool expectsReply(const json::object& message) {
  if (message.contains("id")) return true;
  if (isStateless(message)) return false;
  const json::value* method = message.if_contains("method");
  if (method && method->is_string()) {
    const json::string& name = method->get_string();
    if (name == "initialize" || name == "tools/call") return true;
  }
  return false;
}

// Whether this is a request of the stateless revision whose id is neither a string nor a whole
// number: it is answered as an invalid request, with a null id, and reaches no agent.
bool refusesId(const json::object& message) {
  const json::value* id = message.if_contains("id");
  const json::value* method = message.if_contains("method");
  if (!id || !isStateless(message) || !method || !method->is_string()) return false;
  const bool wholeNumber = id->is_int64() || id->is_uint64() ||
                           (id->is_double() && std::isfinite(id->get_double()) &&
                            std::trunc(id->get_double()) == id->get_double());
  return !id->is_string() && !wholeNumber;
}

// The id a reply to this message carries.
MessageId replyIdOf(const json::object& message) {
  const json::value* id = message.if_contains("id");
  if (!id) return std::nullopt;
  return refusesId(message) ? json::value(nullptr) : *id;
}

// What an agent that echoes the request answers. As both transports do, a request that cannot be
// encoded fails with the writer's error instead.
struct AgentEcho {
  std::optional<std::string> reply;
  std::optional<MCPAgentError> error;
};

AgentEcho echoOf(const json::object& request) {
  AgentEcho echo;
  std::string echoed;
  JsonError encodeError;
  if (appendCompactJson(request, echoed, &encodeError)) {
    echo.reply = std::move(echoed);
  } else {
    echo.error = MCPAgentError::fromJson(encodeError);
  }
  return echo;
}

// One message through the processor and the tool-call path.
void checkMessage(const json::object& message, std::size_t size) {
  const MessageId id = replyIdOf(message);

  const AgentBehaviour outcome = static_cast<AgentBehaviour>(size % 3);
  std::vector<json::object> requests;
  TransportCompletion started;  // the call made and not yet answered
  StartAgentCall transport = [&](AgentEndpoint, json::object request, TransportCompletion& completion) {
    requests.push_back(request);
    started = std::move(completion);
    return std::make_shared<StopSignal>();
  };
  ToolCallContext context{transport};
  revozo::testing::CapturingOutput output;
  int exits = 0;
  auto processor = std::make_shared<MCPMessageProcessor>(output, serverMethods(context), [&exits] { ++exits; });
  processor->enqueueMessage(message);
  processor->finishInput();
  if (TransportCompletion completion = std::move(started)) {
    require(exits == 0, "the processor does not end while a call is in progress");
    switch (outcome) {
      case AgentBehaviour::echo: {
        AgentEcho echo = echoOf(requests.back());
        completion(AgentOutcome{std::move(echo.reply), std::move(echo.error), false});
        break;
      }
      case AgentBehaviour::error:
        completion(AgentOutcome::failure(MCPAgentError(std::strerror(54))));
        break;
      case AgentBehaviour::nothing: completion(AgentOutcome{}); break;
    }
  }
  // It ends only with no message in progress and none queued.
  require(exits == 1, "the processor ends once its one message is answered and input is closed");

  const auto lines = output.lines();
  const auto diagnostics = output.diagnostics();
  for (const std::string& diagnostic : diagnostics) {
    require(diagnostic.rfind(kEncodingFailurePrefix, 0) == 0, "the only other diagnostic is an encoding failure",
            diagnostic);
  }
  require(lines.size() + diagnostics.size() == (expectsReply(message) ? 1u : 0u),
          "one reply (or one encoding failure in its place) exactly when one is due");
  require(requests.size() <= 1, "at most one agent request per tool call");
  if (refusesId(message)) {
    require(requests.empty() && lines.size() == 1 &&
                lines[0].find(R"("error":{"code":-32600,"message":"Invalid Request"})") != std::string::npos,
            "a stateless request with an id of another kind is the invalid request");
  }
  for (const std::string& line : lines) {
    const json::object reply = checkReplyLine(line, id);
    if (requests.empty()) continue;
    const json::object& request = requests[0];
    require(request.size() == 2 && request.contains("command") && request.contains("arguments") &&
                request.at("arguments").is_object(),
            "an agent request has a command and an arguments object");
    const ToolResult result = checkToolResult(reply, line);
    switch (outcome) {
      case AgentBehaviour::echo:
        if (holdsNonFiniteNumber(json::value(request))) {
          require(result.isError && result.text.find("Invalid number value") != std::string::npos,
                  "a request that cannot be encoded gives the writer's description", line);
        } else {
          checkReplyText(result, json::value(request), line);
        }
        break;
      case AgentBehaviour::error:
        require(result.isError && result.text == std::strerror(54),
                "a transport error shows its text", line);
        break;
      case AgentBehaviour::nothing:
        require(result.isError && result.text == "Could not reach Revozo.", "no outcome at all is unreachable", line);
        break;
    }
  }
}

// The output as the product's is: writing a line or a diagnostic allocates nothing in
// proportion to it, so what the captures allocate is never refused.
class UnrefusedOutput final : public MessageOutput {
 public:
  explicit UnrefusedOutput(testing::CapturingOutput& captured) : captured_(captured) {}
  // Through a small buffer, so that a line leaves in many blocks: one that fails once it has
  // begun to leave would be left half-written in the product.
  void writeLine(const WriteText& writeText) override {
    std::string line;
    bool begun = false;
    char buffer[64];
    BlockText text(buffer, sizeof buffer, [&](std::string_view block) {
      testing::AllowedAllocations allowed;
      begun = true;
      line.append(block);
    });
    try {
      writeText(text);
    } catch (...) {
      require(!begun, "a line that has begun to leave is finished whole");
      throw;
    }
    text.finish();
    testing::AllowedAllocations allowed;
    captured_.writeLine([&line](BlockText& out) { out.append(line); });
  }
  void writeDiagnostic(std::string_view line) override {
    testing::AllowedAllocations allowed;
    captured_.writeDiagnostic(line);
  }

 private:
  testing::CapturingOutput& captured_;
};

// With every allocation of `threshold` bytes or more refused, nothing thrown leaves the processor
// or the tool-call path: a message due a reply gets it or one diagnostic in its place, a tool
// result that is there is the right one or says memory ran out, and the processor ends with
// nothing in progress. Sizes below the threshold's floor are the fixed, small hand-overs between
// threads, which are not guarded.
void checkMessageWithoutMemory(json::object message, std::size_t size, std::size_t threshold) {
  const std::string kOutOfMemoryText(MCPAgentError::outOfMemory().text());
  revozo::testing::CapturingOutput captured;
  UnrefusedOutput output(captured);
  const MessageId id = replyIdOf(message);
  const bool replyDue = expectsReply(message);

  const AgentBehaviour outcome = static_cast<AgentBehaviour>(size % 3);
  std::vector<json::object> requests;
  TransportCompletion started;  // the call made and not yet answered
  StartAgentCall transport = [&](AgentEndpoint, json::object request, TransportCompletion& completion) {
    testing::AllowedAllocations allowed;
    requests.push_back(request);
    started = std::move(completion);
    return std::make_shared<StopSignal>();
  };
  ToolCallContext context{transport};
  int exits = 0;
  auto processor = std::make_shared<MCPMessageProcessor>(output, serverMethods(context), [&exits] { ++exits; });
  {
    testing::RefusedAllocations refusing(threshold);
    processor->enqueueMessage(std::move(message));
    processor->finishInput();
    if (TransportCompletion completion = std::move(started)) {
      require(exits == 0, "the processor does not end while a call is in progress");
      AgentEcho echo;
      if (outcome == AgentBehaviour::echo) {
        testing::AllowedAllocations allowed;
        echo = echoOf(requests.back());
      }
      switch (outcome) {
        case AgentBehaviour::echo: completion(AgentOutcome{std::move(echo.reply), std::move(echo.error), false}); break;
        case AgentBehaviour::error:
          completion(AgentOutcome::failure(MCPAgentError(std::strerror(54))));
          break;
        case AgentBehaviour::nothing: completion(AgentOutcome{}); break;
      }
    }
  }
  // It ends only with no message in progress and none queued.
  require(exits == 1, "the processor ends once its one message is answered and input is closed");

  const auto lines = captured.lines();
  const auto diagnostics = captured.diagnostics();
  for (const std::string& diagnostic : diagnostics) {
    require(diagnostic.rfind(kEncodingFailurePrefix, 0) == 0, "the only diagnostic is an encoding failure", diagnostic);
  }
  if (id && jsonCanBeWritten(*id, nullptr)) {
    // A request with an id is answered exactly once, memory or not: a reply that could not be
    // built is the internal error, beside the encoding diagnostic.
    require(lines.size() == 1, "a request with an id gets exactly one reply");
    const bool internalError = checkReplyLine(lines[0], id).contains("error") &&
                               lines[0].find(R"("code":-32603,"message":"Internal error: not enough memory")") !=
                                   std::string::npos;
    require(diagnostics.size() == (internalError ? 1u : 0u),
            "the encoding diagnostic comes with the internal error, and only with it", lines[0]);
  } else {
    require(lines.size() + diagnostics.size() == (replyDue ? 1u : 0u),
            "one reply (or one diagnostic in its place) exactly when one is due");
  }
  for (const std::string& line : lines) {
    const json::object reply = checkReplyLine(line, id);
    if (!reply.contains("result") || !reply.at("result").is_object() || !reply.at("result").as_object().contains("isError")) {
      continue;
    }
    const ToolResult result = checkToolResult(reply, line);
    if (result.isError && result.text == kOutOfMemoryText) continue;
    require(requests.size() == 1, "a tool result that is not a memory failure comes from the agent's outcome", line);
    switch (outcome) {
      case AgentBehaviour::echo:
        if (holdsNonFiniteNumber(json::value(requests[0]))) {
          require(result.isError && result.text.find("Invalid number value") != std::string::npos,
                  "a request that cannot be encoded gives the writer's description", line);
        } else {
          checkReplyText(result, json::value(requests[0]), line);
        }
        break;
      case AgentBehaviour::error:
        require(result.isError && result.text == std::strerror(54),
                "a transport error shows its text", line);
        break;
      case AgentBehaviour::nothing:
        require(result.isError && result.text == "Could not reach Revozo.", "no outcome at all is unreachable", line);
        break;
    }
  }
}

// The input read as the server reads standard input: each line is one message or one diagnostic,
// and each message goes on through checkMessage.
void checkInput(std::string_view input, std::size_t size) {
  revozo::testing::CapturingOutput diagnostics;
  std::vector<json::object> messages;
  int ends = 0;
  testing::readInputFrom(
      input, [&](json::object message) { messages.push_back(std::move(message)); }, [&] { ++ends; }, diagnostics);
  require(ends == 1, "the reader ends once");
  require(messages.size() + diagnostics.diagnostics().size() == lineCount(input),
          "each line is either one message or one diagnostic");
  for (const std::string& line : diagnostics.diagnostics()) {
    require(line.rfind(kInvalidRequestPrefix, 0) == 0, "an unusable line gets the invalid-request diagnostic", line);
    require(line.find('\n') == line.size() - 1, "a diagnostic is one line", line);
  }
  for (const json::object& message : messages) checkMessage(message, size);
}

// The same with every allocation from a size the input chooses refused once the reader has
// begun its first line, and each message then through checkMessageWithoutMemory: nothing thrown
// leaves the reader, and each line is still one message or one diagnostic.
void checkInputWithoutMemory(std::string_view input, std::size_t size) {
  const std::size_t threshold = 600 + (size * 2654435761u) % 8192;
  revozo::testing::CapturingOutput captured;
  UnrefusedOutput diagnostics(captured);
  std::vector<json::object> messages;
  std::optional<testing::RefusedAllocations> refusing;
  testing::readInputFrom(
      input,
      [&](json::object message) {
        testing::AllowedAllocations allowed;
        messages.push_back(std::move(message));
      },
      [&] { refusing.reset(); }, diagnostics,
      [&] {
        if (!refusing) refusing.emplace(threshold);
      });
  require(messages.size() + captured.diagnostics().size() == lineCount(input),
          "each line is one message or one diagnostic");
  for (const std::string& line : captured.diagnostics()) {
    require(line.rfind(kInvalidRequestPrefix, 0) == 0, "an unusable line gets its diagnostic", line);
  }
  for (json::object& message : messages) checkMessageWithoutMemory(std::move(message), size, threshold);
}

}  // namespace
}  // namespace revozo::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The tool-call path reads this to choose the transport; both lead to the same fake agent.
  ::unsetenv("REVOZO_AGENT_SOCKET");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  revozo::fuzz::checkInput(input, size);
  revozo::fuzz::checkInputWithoutMemory(input, size);
  return 0;
}
