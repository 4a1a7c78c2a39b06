// Line framing and the accept-or-diagnose rule of the input reader.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "main/input_reader.hpp"
#include "platform/descriptor_io.hpp"
#include "platform/json.hpp"
#include "platform/json_writer.hpp"
#include "protocol/output.hpp"
#include "support/capturing_output.hpp"
#include "support/input_pipe.hpp"

namespace revozo {
namespace {

using revozo::testing::CapturingOutput;
using namespace std::string_literals;

struct ReadResult {
  std::vector<std::string> messages;  // compact JSON of each accepted message
  std::vector<std::string> diagnostics;
  int ends = 0;
};

ReadResult readAll(std::string_view input) {
  ReadResult result;
  CapturingOutput diagnostics;
  testing::readInputFrom(
      input,
      [&](json::object message) {
        std::string text;
        appendCompactJson(message, text, nullptr);
        result.messages.push_back(text);
      },
      [&] { ++result.ends; }, diagnostics);
  result.diagnostics = diagnostics.diagnostics();
  return result;
}

TEST(InputReader, AcceptsObjectsAndDiagnosesEverythingElse) {
  const std::string prefix = "revozo-mcp: invalid JSON-RPC request: ";
  struct Case {
    std::string line;
    const char* message;  // nullptr: one diagnostic instead
  } cases[] = {
      {R"({"id":1})", R"({"id":1})"},
      {" {\"a\":[1]} \r", R"({"a":[1]})"},
      {"{\"a\":1}\0garbage"s, R"({"a":1})"},  // the text ends at the first NUL
      {"", nullptr},
      {"hello", nullptr},
      {"[1,2]", nullptr},
      {"[]", nullptr},
      {"1", nullptr},
      {"\"s\"", nullptr},
      {"null", nullptr},
      {"{} {}", nullptr},
      {"{\"a\":\"\xFF\"}", nullptr},
      {"\0{}"s, nullptr},
  };
  for (const auto& c : cases) {
    const ReadResult result = readAll(c.line + "\n");
    EXPECT_EQ(result.ends, 1);
    if (c.message) {
      EXPECT_EQ(result.messages, std::vector<std::string>{c.message}) << c.line;
      EXPECT_TRUE(result.diagnostics.empty()) << c.line;
    } else {
      EXPECT_TRUE(result.messages.empty()) << c.line;
      ASSERT_EQ(result.diagnostics.size(), 1u) << c.line;
      const std::string& line = result.diagnostics[0];
      EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
      EXPECT_GT(line.size(), prefix.size() + 1) << "a reason follows the prefix";
      EXPECT_EQ(line.back(), '\n');
      EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line only";
    }
  }
}

TEST(InputReader, FramesLinesAcrossReadsAndAtTheEnd) {
  const std::string big(300 * 1024, 'x');  // spans several reads
  const auto result = readAll("{\"a\":1}\n\n{\"b\":\"" + big + "\"}\r\nnope\n{\"c\":3}");
  ASSERT_EQ(result.messages.size(), 3u);
  EXPECT_EQ(result.messages[0], R"({"a":1})");
  EXPECT_EQ(result.messages[1].size(), big.size() + 8);
  EXPECT_EQ(result.messages[2], R"({"c":3})");  // last line without a line feed
  EXPECT_EQ(result.diagnostics.size(), 2u);      // the empty line and "nope"
  EXPECT_EQ(result.ends, 1);
}

TEST(InputReader, EmptyInputOnlyEnds) {
  const auto result = readAll("");
  EXPECT_TRUE(result.messages.empty());
  EXPECT_TRUE(result.diagnostics.empty());
  EXPECT_EQ(result.ends, 1);
}

}  // namespace
}  // namespace revozo
