// The server the way real hosts and users run it, through the real binary: descriptors that a
// host left in non-blocking mode or closed, an agent URL of a scheme other than http, too little memory.
// Every request that can be read is answered, nothing but the reader takes bytes from standard
// input, and the process never ends by a signal.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.hpp"
#include "support/fake_agent.hpp"
#include "support/json_match.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_lines.hpp"
#include "support/transport_fixture.hpp"

namespace revozo::testing {
namespace {

using namespace std::chrono_literals;

// The sanitizers reserve far more address space up front than any limit worth testing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAddressSpaceCanBeLimited = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kAddressSpaceCanBeLimited = false;
#else
constexpr bool kAddressSpaceCanBeLimited = true;
#endif
#else
constexpr bool kAddressSpaceCanBeLimited = true;
#endif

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
    ASSERT_TRUE(server.send(requestLine(std::to_string(id), "initialize")));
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
  for (int id = 1; id <= 40; ++id) input += requestLine(std::to_string(id), "tools/list");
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

// ---- Too little memory -------------------------------------------------------------------

// Under an address-space limit of 800,000 KiB (ulimit -v 800000), a line whose reply is too
// large to build and a line too large to hold each cost only themselves: one diagnostic, then
// the next request is answered and the process ends with status 0. With glibc's allocator and
// libstdc++ an unknown method of 110 to 240 MiB is read but its reply cannot be built; with
// libc++ strings grow in smaller steps and the same reply may just fit, so that case accepts the
// whole reply too (never a part of one). From about 260 MiB the line cannot be held at all.
TEST(HostileHost, TooLittleMemoryCostsOnlyTheLineConcerned) {
  if (!kAddressSpaceCanBeLimited) GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
  if (std::getenv("REVOZO_SERVER_WRAPPER")) GTEST_SKIP() << "the limit would fall on the wrapper";
  if (!canLimitAddressSpace()) GTEST_SKIP() << "no way to limit the server's address space here";
  struct Case {
    std::string name;
    std::size_t lineMiB;
    std::string diagnostic;
    bool replyMayFit;
  } cases[] = {
      {"reply too large to build", 160, "revozo-mcp: could not encode JSON: not enough memory\n", true},
      {"line too large to hold", 500, "revozo-mcp: invalid JSON-RPC request: not enough memory\n", false},
  };
  const std::string mebibyte(1 << 20, 'm');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.addressSpaceLimit = std::uint64_t{800'000} * 1024;
    options.timeout = 60s;
    ServerProcess server(options);
    ASSERT_TRUE(server.send(R"({"jsonrpc":"2.0","id":1,"method":")"));
    for (std::size_t i = 0; i < c.lineMiB; ++i) ASSERT_TRUE(server.send(mebibyte));
    ASSERT_TRUE(server.send("\"}\n" + requestLine("2", "initialize")));
    std::optional<std::string> next = server.readLine(60s);
    ASSERT_TRUE(next);
    const bool firstAnswered = next->rfind(R"({"jsonrpc":"2.0","id":1,)", 0) == 0;
    if (firstAnswered) {
      ASSERT_TRUE(c.replyMayFit) << next->substr(0, 200);
      const json::value whole = json::object{
          {"jsonrpc", "2.0"},
          {"id", 1},
          {"error", json::object{{"code", -32601}, {"message", "Unknown method: " + std::string(c.lineMiB << 20, 'm')}}}};
      EXPECT_TRUE(parse(*next) == whole) << "the reply to 1 is not the whole reply";
      next = server.readLine(60s);
    }
    ASSERT_TRUE(replyTo(next, 2));
    server.closeInput();
    const ServerResult result = server.wait(60s);
    EXPECT_EQ(result.termSignal, 0);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.stdoutText, "");
    EXPECT_EQ(result.stderrText, firstAnswered ? "" : c.diagnostic);
  }
}

// ---- Agent URLs of other schemes --------------------------------------------------------

// Only http and https are ever used. Any other scheme that the URL parser knows fails as the
// HTTP client's own error, without connecting; requests sent while it fails stay with the
// server (a telnet or smtp transfer would otherwise read them from standard input).
TEST(HostileSettings, AgentURLOfAnotherSchemeFailsWithoutReadingStandardInput) {
  FakeAgent agent;
  AgentScript hangUp;
  hangUp.closeWithoutReading = true;
  agent.setDefaultScript(hangUp);
  const std::string address = "127.0.0.1:" + std::to_string(agent.port());
  const std::vector<std::string> urls = {"telnet://" + address, "smtp://" + address, "ftp://" + address + "/agent",
                                         "dict://" + address + "/d:agent", "file:///dev/null"};
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    ServerOptions options;
    options.env["REVOZO_AGENT_URL"] = url;
    ServerProcess server(options);
    std::string input = callLine("1");
    for (int id = 2; id <= 20; ++id) input += requestLine(std::to_string(id), "initialize");
    ASSERT_TRUE(server.send(input));
    const auto line = server.readLine(20s);
    ASSERT_TRUE(line);
    const auto result = toolResultOf(*line, json::value(1));
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->isError);
    const std::string scheme = url.substr(0, url.find(':'));
    EXPECT_EQ(result->text.rfind("Protocol \"" + scheme + "\"", 0), 0u) << result->text;
    for (int id = 2; id <= 20; ++id) ASSERT_TRUE(replyTo(server.readLine(10s), id));
    server.closeInput();
    const ServerResult end = server.wait();
    EXPECT_EQ(end.exitStatus, 0);
    EXPECT_EQ(end.stdoutText, "");
  }
  EXPECT_EQ(agent.connectionsAccepted(), 0u);

  // The scheme is matched without regard to case.
  agent.setDefaultScript(AgentScript{});
  ServerOptions options;
  options.env["REVOZO_AGENT_URL"] = "HTTP://" + address + "/agent";
  const ServerResult result = runServer(callLine("1"), options);
  const auto lines = splitLines(result.stdoutText);
  ASSERT_EQ(lines.size(), 1u);
  const auto shown = toolResultOf(lines[0], json::value(1));
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->isError) << shown->text;
}

}  // namespace
}  // namespace revozo::testing

namespace revozo::testing {
namespace {

// An agent on a socket of its own that answers one frame after a pause, then keeps reading until
// the server closes the connection: whatever arrives after the request frame is kept.
class WatchfulAgent {
 public:
  explicit WatchfulAgent(const std::string& path) : peer_(unixListener(path), [this](int fd) { serve(fd); }) {}
  // Bytes that came after the request frame; read once the server has closed the connection.
  std::string extra() {
    peer_.finish();
    return extra_;
  }

 private:
  void serve(int connection) {
    std::string received;
    char buffer[4096];
    const std::string reply = socketFrame(R"({"ok":true})");
    bool answered = false;
    for (;;) {
      pollfd readable{connection, POLLIN, 0};
      if (::poll(&readable, 1, answered ? 5'000 : 400) == 0) {
        if (answered) break;
        ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);  // after a pause
        answered = true;
        continue;
      }
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t frame = received.size();
    if (received.size() >= 4) {
      const auto byte = [&](int i) { return std::size_t{static_cast<unsigned char>(received[i])}; };
      frame = 4 + (byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3));
    }
    extra_ = received.substr(std::min(frame, received.size()));
  }

  std::string extra_;
  StandInPeer peer_;  // last: its thread uses everything above
};

// A host may start the server with any of its standard descriptors closed. The next socket must
// not take the number: a diagnostic the reader writes while a call is under way would go to the
// agent, a reply to a stale descriptor.
TEST(HostileHost, ClosedStandardDescriptorsNeverCaptureAnAgentConnection) {
  for (const int closed : {0, 1, 2}) {
    SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
    TempDir dir;
    const std::string path = dir.path() + "/agent.sock";
    WatchfulAgent agent(path);
    ServerOptions options;
    options.env["REVOZO_AGENT_SOCKET"] = path;
    options.closedDescriptors = {closed};
    ServerProcess server(options);
    server.send(callLine("1") + "\n");
    std::this_thread::sleep_for(150ms);  // the call is waiting for the agent now
    server.send("not json\n");
    if (closed == 1) {
      EXPECT_FALSE(server.readLine(1s));
    } else if (closed == 2) {
      const std::optional<ToolResult> result = toolResultOf(server.readLine(5s).value_or(""), json::value(1));
      EXPECT_EQ(result, (ToolResult{"{\n  \"ok\": true\n}", false}));
    }
    server.closeInput();
    const ServerResult end = server.wait(10s);
    EXPECT_EQ(end.exitStatus, 0);
    if (closed == 0) {
      EXPECT_EQ(end.stdoutText, "");  // no input at all: nothing read, nothing answered
    } else {
      EXPECT_EQ(agent.extra(), "") << "the agent was sent what was meant for the host";
    }
  }
}

}  // namespace
}  // namespace revozo::testing
