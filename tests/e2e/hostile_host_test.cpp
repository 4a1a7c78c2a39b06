// The server the way real hosts and users run it, through the real binary: descriptors that a
// host left in non-blocking mode, an agent URL of a scheme other than http, too little memory.
// Every request that can be read is answered, nothing but the reader takes bytes from standard
// input, and the process never ends by a signal.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.hpp"
#include "support/server_process.hpp"

namespace revozo::testing {
namespace {

using namespace std::chrono_literals;

std::string request(int id, const std::string& method) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + "\"}\n";
}

// The reply line as an object whose "id" is `id`; null when it is not one.
std::optional<json::object> replyTo(const std::optional<std::string>& line, int id) {
  if (!line) {
    ADD_FAILURE() << "no reply to " << id;
    return std::nullopt;
  }
  JsonError error;
  std::optional<json::value> value = parseJsonContainer(*line, &error);
  if (!value || !value->is_object() || !value->get_object().contains("id") || value->at("id") != json::value(id)) {
    ADD_FAILURE() << "not a reply to " << id << ": " << line->substr(0, 300);
    return std::nullopt;
  }
  return value->get_object();
}

// ---- Descriptors in non-blocking mode ---------------------------------------------------

// The host hands over standard input in non-blocking mode and writes only later: the empty pipe
// is waited on, never taken for the end of input.
TEST(HostileHost, NonBlockingStandardInputIsWaitedOn) {
  ServerOptions options;
  options.nonBlockingInput = true;
  ServerProcess server(options);
  for (int id = 1; id <= 3; ++id) {
    std::this_thread::sleep_for(100ms);  // the reader has found the pipe empty by now
    ASSERT_TRUE(server.send(request(id, "initialize")));
    ASSERT_TRUE(replyTo(server.readLine(10s), id));
  }
  server.closeInput();
  const ServerResult result = server.wait();
  EXPECT_EQ(result.termSignal, 0);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.stdoutText, "");
  EXPECT_EQ(result.stderrText, "");
}

// Standard output and error in non-blocking mode, read only once the server has filled the
// pipes: every line still arrives whole and in order.
TEST(HostileHost, NonBlockingOutputGetsEveryLine) {
  ServerOptions options;
  options.nonBlockingOutput = true;
  ServerProcess server(options);
  std::string input;
  for (int id = 1; id <= 40; ++id) input += request(id, "tools/list");
  for (int n = 0; n < 3000; ++n) input += "hello\n";  // one diagnostic each, well past a pipe's size
  ASSERT_TRUE(server.send(input));
  server.closeInput();
  std::this_thread::sleep_for(1s);  // the host reads late
  const ServerResult result = server.wait();
  EXPECT_EQ(result.termSignal, 0);
  EXPECT_EQ(result.exitStatus, 0);

  const std::vector<std::string> lines = splitLines(result.stdoutText);
  ASSERT_EQ(lines.size(), 40u);
  for (int id = 1; id <= 40; ++id) {
    const auto reply = replyTo(lines[id - 1], id);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->at("result").at("tools").as_array().size(), 38u);
  }
  const std::vector<std::string> diagnostics = splitLines(result.stderrText);
  EXPECT_EQ(diagnostics.size(), 3000u);
  for (const std::string& line : diagnostics) {
    ASSERT_EQ(line.rfind("revozo-mcp: invalid JSON-RPC request: ", 0), 0u) << line;
  }
}

}  // namespace
}  // namespace revozo::testing
