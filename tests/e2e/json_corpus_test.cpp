// The public JSONTestSuite parsing corpus, one file a line, through the real binary: invalid
// JSON gets exactly one diagnostic and no reply, valid objects are taken silently, valid
// non-objects get one diagnostic, the implementation-defined cases never crash, and the server
// answers the next line every time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/json.hpp"
#include "platform/json_writer.hpp"
#include "support/json_match.hpp"
#include "support/server_process.hpp"

namespace revozo::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProbe = R"({"jsonrpc":"2.0","id":"probe","method":"tools/call","params":{"name":"nope"}})";
constexpr const char* kProbeReply =
    R"({"jsonrpc":"2.0","id":"probe","error":{"code":-32602,"message":"Unknown tool: nope"}})";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A file becomes one input line. Its final line feed is the line's end; a line feed inside it
// becomes a carriage return, which is white space between tokens and invalid inside a string
// just as the line feed was, so the case keeps its verdict.
std::string asOneLine(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = '\r';
  }
  return text + "\n";
}

TEST(JsonCorpus, EveryCaseThroughTheBinary) {
  const fs::path dir = fs::path(REVOZO_TEST_DATA_DIR) / "JSONTestSuite" / "test_parsing";
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 300u);

  const std::string prefix = "revozo-mcp: invalid JSON-RPC request: ";
  for (const fs::path& file : files) {
    const std::string name = file.filename().string();
    const std::string line = asOneLine(readFile(file));
    const ServerResult result = runServer(line + kProbe + "\n");
    SCOPED_TRACE(name);
    ASSERT_FALSE(result.timedOut);
    ASSERT_EQ(result.termSignal, 0);
    EXPECT_EQ(result.exitStatus, 0);
    const auto diagnostics = splitLines(result.stderrText);
    for (const auto& d : diagnostics) EXPECT_EQ(d.rfind(prefix, 0), 0u) << d;

    const char kind = name[0];
    if (kind == 'n') {
      EXPECT_EQ(diagnostics.size(), 1u);
      EXPECT_TRUE(JsonLinesEqual(result.stdoutText, {kProbeReply}));
    } else if (kind == 'y') {
      const std::string body = line.substr(line.find_first_not_of(" \t\r\n"));
      const bool isObject = body[0] == '{';
      EXPECT_EQ(diagnostics.size(), isObject ? 0u : 1u);
      // No valid object carries a "method": one with an "id" is an invalid request.
      std::vector<std::string> expected{kProbeReply};
      if (isObject) {
        const auto value = parseJsonContainer(line, nullptr);
        ASSERT_TRUE(value);
        if (const json::value* id = value->as_object().if_contains("id")) {
          std::string reply = R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":)";
          ASSERT_TRUE(appendCompactJson(*id, reply, nullptr));
          expected.insert(expected.begin(), reply + "}");
        }
      }
      EXPECT_TRUE(JsonLinesEqual(result.stdoutText, expected));
    } else {
      EXPECT_LE(diagnostics.size(), 1u);
      EXPECT_TRUE(JsonLinesEqual(result.stdoutText, {kProbeReply}));
    }
  }
}

}  // namespace
}  // namespace revozo::testing
