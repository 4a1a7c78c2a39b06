// What the server's parts do when memory runs out, with every allocation of a megabyte or more
// refused while a test says so: a line that cannot be held or read is one diagnostic, a reply
// that cannot be built is the encoding diagnostic, a call that cannot be made or whose reply
// cannot be held is a tool result with "isError" true, and the next message is answered.
// Nothing is thrown out of any of them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "main/input_reader.hpp"
#include "support/capturing_output.hpp"
#include "support/failing_allocator.hpp"

namespace revozo {
namespace {

using namespace std::chrono_literals;
using testing::CapturingOutput;
using testing::RefusedAllocations;

constexpr std::size_t kRefusedFrom = 1 << 20;
const std::string kBig(2 << 20, 'x');  // its copies need more than kRefusedFrom bytes

constexpr const char* kLineOutOfMemory = "revozo-mcp: invalid JSON-RPC request: not enough memory\n";

std::string compact(const json::object& object) {
  std::string text;
  appendCompactJson(object, text, nullptr);
  return text;
}

// ---- The input reader ------------------------------------------------------------------------

struct ReadResult {
  std::vector<std::string> messages;  // compact JSON of each accepted message
  std::vector<std::string> diagnostics;
  int ends = 0;
  std::size_t refused = 0;
};

ReadResult readWhileRefusing(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    writeAll(fds[1], input);
    ::close(fds[1]);
  });
  ReadResult result;
  CapturingOutput diagnostics;
  {
    RefusedAllocations refusing(kRefusedFrom);
    readInputLines(
        fds[0], [&](json::object message) { result.messages.push_back(compact(message)); },
        [&] { ++result.ends; }, diagnostics);
    result.refused = refusing.refused();
  }
  writer.join();
  ::close(fds[0]);
  result.diagnostics = diagnostics.diagnostics();
  return result;
}

TEST(OutOfMemory, ALineThatCannotBeHeldIsOneDiagnosticAndReadingGoesOn) {
  const std::string bigLine = R"({"jsonrpc":"2.0","id":1,"method":")" + kBig + "\"}";
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> messages;
  } cases[] = {
      {"between two lines", "{\"id\":0}\n" + bigLine + "\n{\"id\":2}\n", {R"({"id":0})", R"({"id":2})"}},
      {"the last line, without a line feed", "{\"id\":0}\n" + bigLine, {R"({"id":0})"}},
      {"with a carriage return, then an empty line", bigLine + "\r\n\n{\"id\":2}", {R"({"id":2})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadResult result = readWhileRefusing(c.input);
    EXPECT_GT(result.refused, 0u);
    EXPECT_EQ(result.messages, c.messages);
    ASSERT_GE(result.diagnostics.size(), 1u);
    EXPECT_EQ(result.diagnostics[0], kLineOutOfMemory);
    EXPECT_EQ(result.diagnostics.size(), c.name.find("empty line") != std::string::npos ? 2u : 1u);
    EXPECT_EQ(result.ends, 1);
  }
}

// A line that is held but cannot be read into a value is an unparsable line too.
TEST(OutOfMemory, ALineThatCannotBeParsedIsOneDiagnostic) {
  const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"big":")" + kBig + "\"}}\n";
  CapturingOutput diagnostics;
  std::vector<json::object> messages;
  RefusedAllocations refusing(kRefusedFrom);
  handleInputLine(line, [&](json::object message) { messages.push_back(std::move(message)); }, diagnostics);
  EXPECT_GT(refusing.refused(), 0u);
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(diagnostics.diagnostics(), std::vector<std::string>{kLineOutOfMemory});
}

}  // namespace
}  // namespace revozo
