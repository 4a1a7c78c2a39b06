// Tool calls through the real binary to the fake agent, over both transports: what the agent
// receives, what the assistant sees for each kind of answer or failure, ordering, and the
// exit at end of input.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/json.hpp"
#include "support/fake_agent.hpp"
#include "support/json_match.hpp"
#include "support/server_process.hpp"
#include "support/test_lines.hpp"
#include "support/tool_commands.hpp"

namespace revozo::testing {
namespace {

using namespace std::chrono_literals;

// Google Test builds a new fixture object for every test and parameter, so each run gets its own
// agent with an empty script queue and no recorded requests.
class BridgeTest : public ::testing::TestWithParam<Transport> {
 protected:
  ServerOptions options() const {
    // In socket runs both variables are set, so a bridge that followed the URL would not reach the
    // fixture's agent and the request checks would fail.
    ServerOptions o = serverOptionsFor(GetParam(), agent);
    // The socket, when set, is taken over any URL.
    if (overSocket()) o.env["REVOZO_AGENT_URL"] = "http://127.0.0.1:9/never-used";
    return o;
  }
  bool overSocket() const { return GetParam() == Transport::socket; }

  FakeAgent agent;
};

INSTANTIATE_TEST_SUITE_P(Transports, BridgeTest, ::testing::Values(Transport::http, Transport::socket),
                         transportName);

// What a call yields when its agent script sets no body, or when no script is queued: the agent's
// JSON indented by two spaces and not marked as an error.
const ToolResult kOk{"{\n  \"ok\": true\n}", false};

TEST_P(BridgeTest, EveryToolReachesTheAgentWithItsCommand) {
  const auto& commands = toolCommands();
  // The count is pinned, so adding or removing a tool means changing it here and in the tools/list
  // check further down.
  ASSERT_EQ(commands.size(), 38u);
  std::string input;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    // The id and the argument carry the same one-based number, which ties request i and reply i to
    // tool i. The first tool, at i = 0, is called with id 1 and {"n":1}.
    input += callLine(n, commands[i].tool, R"({"n":)" + n + "}");
  }
  // callLine takes the id as raw JSON, so the inner quotes make this a string id, which has to
  // come back as a string.
  input += callLine("\"arr\"", "revozo_ping", "[1,2]");
  const ServerResult result = runServer(input, options());
  ASSERT_EQ(result.exitStatus, 0) << result.stderrText;
  EXPECT_EQ(result.stderrText, "");

  // runServer has returned by now, so the process has ended and no waiting for late requests is
  // needed. The size checks below must stay assertions that stop the test, because the loop
  // indexes both lists.
  const auto requests = agent.received();
  ASSERT_EQ(requests.size(), commands.size() + 1);
  const auto lines = splitLines(result.stdoutText);
  ASSERT_EQ(lines.size(), commands.size() + 1);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(commands[i].tool);
    const std::string expected = R"({"command":")" + commands[i].command +
                                 R"(","arguments":{"n":)" + std::to_string(i + 1) + "}}";
    // The request is compact JSON, byte for byte.
    EXPECT_EQ(requests[i].body, expected);
    EXPECT_EQ(requests[i].overSocket, overSocket());
    if (overSocket()) {
      // The length announced on the socket counts the JSON body alone, without any framing bytes.
      EXPECT_EQ(requests[i].announcedLength, expected.size());
    } else {
      EXPECT_EQ(requests[i].method, "POST");
      EXPECT_EQ(requests[i].target, "/agent");
      EXPECT_EQ(requests[i].headers.at("content-type"), "application/json");
      EXPECT_EQ(requests[i].headers.count("expect"), 0u);
    }
    EXPECT_EQ(toolResultOf(lines[i], json::value(i + 1)), kOk);
  }
  // Arguments that are not an object are not sent.
  EXPECT_EQ(requests.back().body, R"({"command":"ping","arguments":{}})");
  EXPECT_EQ(toolResultOf(lines.back(), json::value("arr")), kOk);
}

TEST_P(BridgeTest, AnswersAndFailuresBecomeToolResults) {
  // An object whose ok is false or 0 is an error, while ok null is not. An array has no ok and
  // passes as a success. Text that does not parse is an error, and so is 42, which is valid JSON
  // but neither object nor array.
  struct Case {
    std::string body;
    std::string text;  // empty: any text, from the JSON reader
    bool isError;
  } cases[] = {
      {R"({"ok":true,"items":[{"uid":"p1","title":"Home"}],"n":0.5})",
       "{\n  \"ok\": true,\n  \"items\": [\n    {\n      \"uid\": \"p1\",\n      \"title\": \"Home\"\n    }\n  ],\n  \"n\": 0.5\n}",
       false},
      {R"({"ok":false,"error":"No such page."})", "{\n  \"ok\": false,\n  \"error\": \"No such page.\"\n}", true},
      {R"({"ok":0})", "{\n  \"ok\": 0\n}", true},
      {R"({"ok":null})", "{\n  \"ok\": null\n}", false},
      {R"([1,"two"])", "[\n  1,\n  \"two\"\n]", false},
      {"not json", "", true},
      {"42", "", true},
  };
  std::string input;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Replies are used up in queue order and calls are handled in input order, so reply i answers
    // the call with id i. Ids start at zero here.
    agent.enqueue(replyWith(cases[i].body));
    input += callLine(std::to_string(i), "revozo_list_projects");
  }
  const ServerResult result = runServer(input, options());
  ASSERT_EQ(result.exitStatus, 0);
  const auto lines = splitLines(result.stdoutText);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].body);
    const auto shown = toolResultOf(lines[i], json::value(i));
    // The result is empty when the line does not match the expected id or shape, so this has to
    // stop the test before the dereferences below.
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->isError, cases[i].isError);
    if (!cases[i].text.empty()) {
      EXPECT_EQ(shown->text, cases[i].text);
    } else {
      EXPECT_FALSE(shown->text.empty());
    }
  }
}

TEST_P(BridgeTest, NotificationCallIsAnsweredWithNullIdAndRepliesKeepOrder) {
  AgentScript slow;
  slow.delayBeforeReply = 300ms;
  slow.body = R"({"ok":true,"first":1})";
  agent.enqueue(slow);
  ServerProcess server(options());
  // Without an id this is a notification under JSON-RPC, yet a reply with a null id is expected
  // for it.
  server.send(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"revozo_ping"}})" "\n");
  server.send(callLine("2", "revozo_get_selection"));
  server.send(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})" "\n");
  // The second call is not sent before the first one's reply is out.
  ASSERT_TRUE(agent.waitForRequests(1, 5s));
  // The pause must stay well below the 300 ms reply delay. At about 100 ms the first reply is
  // still pending, so a second request seen now was sent too early; with a pause longer than the
  // delay, a second request would be legitimate.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(agent.received().size(), 1u);
  const auto first = server.readLine(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(toolResultOf(*first, json::value(nullptr)), (ToolResult{"{\n  \"ok\": true,\n  \"first\": 1\n}", false}));
  const auto second = server.readLine(10s);
  ASSERT_TRUE(second);
  EXPECT_EQ(parse(*second).at("id"), json::value(2));
  const auto third = server.readLine(10s);
  ASSERT_TRUE(third);
  EXPECT_EQ(parse(*third).at("id"), json::value(3));
  EXPECT_EQ(parse(*third).at("result").at("tools").as_array().size(), 38u);
  // The server runs until its input ends, so closing has to come before the wait.
  server.closeInput();
  EXPECT_EQ(server.wait().exitStatus, 0);
}

TEST_P(BridgeTest, CallInFlightAtEndOfInputIsAnsweredBeforeExit) {
  AgentScript slow;
  // The input holds a single call and then ends, so the half-second delay leaves the server at end
  // of input with the reply still outstanding.
  slow.delayBeforeReply = 500ms;
  agent.enqueue(slow);
  const ServerResult result = runServer(callLine("1"), options());
  EXPECT_EQ(result.exitStatus, 0);
  const auto lines = splitLines(result.stdoutText);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(toolResultOf(lines[0], json::value(1)), kOk);
}

TEST_P(BridgeTest, PeerClosingDuringTheRequestDoesNotEndTheProcess) {
  AgentScript rude;
  rude.closeWithoutReading = true;
  // The script covers only the first connection; the second call gets the agent's normal answer,
  // which shows that the process is still usable.
  agent.enqueue(rude);
  // A request far larger than any socket buffer, so the close lands mid-write.
  const std::string big = R"({"blob":")" + std::string(4 << 20, 'x') + "\"}";
  // The 4 << 20 filler is 4,194,304 bytes, below the 8 MiB frame limit, so the socket transport
  // starts sending instead of refusing the request up front.
  const ServerResult result = runServer(callLine("1", "revozo_set_item_properties", big) + callLine("2"), options());
  // Writing to a closed socket raises SIGPIPE, which kills a process by default. A signal number
  // of zero shows that this did not happen.
  ASSERT_EQ(result.termSignal, 0);
  EXPECT_EQ(result.exitStatus, 0);
  const auto lines = splitLines(result.stdoutText);
  ASSERT_EQ(lines.size(), 2u);
  const auto failed = toolResultOf(lines[0], json::value(1));
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->isError);
  // Only the socket transport has a fixed text here; over HTTP the test asks just for an error.
  if (overSocket()) {
    EXPECT_EQ(failed->text, "Could not communicate with the Revozo agent socket.");
  }
  EXPECT_EQ(toolResultOf(lines[1], json::value(2)), kOk);
}

// Which statuses are errors is tested with the HTTP transport; here one of them reaches the
// assistant through the real binary.
TEST(BridgeHTTP, StatusAndEndpointFailures) {
  FakeAgent agent;
  AgentScript notFound;
  notFound.status = 404;
  notFound.body = R"({"ok":true})";  // the status decides, not the body
  agent.enqueue(notFound);
  ServerOptions options;
  options.env["REVOZO_AGENT_URL"] = agent.url();
  options.env["REVOZO_AGENT_SOCKET"] = "";  // empty: HTTP is used
  const ServerResult result = runServer(callLine("1"), options);
  const auto lines = splitLines(result.stdoutText);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(toolResultOf(lines[0], json::value(1)), (ToolResult{"Revozo returned HTTP 404.", true}));
  // One request in total means that a 404 is not retried.
  EXPECT_EQ(agent.received().size(), 1u);

  // An empty text means the message is only searched for the address. Every url needs a value,
  // since the loop dereferences it for the trace. The empty URL counts as set and is rejected, not
  // replaced by a default.
  struct UrlCase {
    std::optional<std::string> url;
    std::string text;
  } urls[] = {
      {"", "unsupported URL"},
      {"not a url", "unsupported URL"},
      {"http://127.0.0.1:1/agent", ""},  // refused: curl's text names the address
  };
  for (const auto& u : urls) {
    SCOPED_TRACE(*u.url);
    ServerOptions o;
    o.env["REVOZO_AGENT_URL"] = u.url;
    const ServerResult r = runServer(callLine("7"), o);
    const auto out = splitLines(r.stdoutText);
    ASSERT_EQ(out.size(), 1u);
    const auto shown = toolResultOf(out[0], json::value(7));
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->isError);
    if (u.text.empty()) {
      EXPECT_NE(shown->text.find("127.0.0.1"), std::string::npos) << shown->text;
    } else {
      EXPECT_EQ(shown->text, u.text);
    }
  }
}

// A request over the 8 MiB frame limit is refused before any connection is made.
TEST(BridgeSocket, OversizedRequestIsRefusedBeforeConnecting) {
  FakeAgent agent;
  ServerOptions o;
  o.env["REVOZO_AGENT_SOCKET"] = agent.socketPath();
  // The filler alone is exactly 8,388,608 bytes, so the 11 bytes of JSON around it already put the
  // request over the limit, before the command name is added.
  const std::string big = R"({"blob":")" + std::string(8'388'608, 'x') + "\"}";
  const ServerResult r = runServer(callLine("1", "revozo_set_item_properties", big) + callLine("2"), o);
  const auto lines = splitLines(r.stdoutText);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(toolResultOf(lines[0], json::value(1)), (ToolResult{"Could not reach Revozo.", true}));
  EXPECT_EQ(toolResultOf(lines[1], json::value(2)), kOk);
  // Connecting first and checking the size afterwards would make this 2.
  EXPECT_EQ(agent.connectionsAccepted(), 1u);  // the second call's only
}

}  // namespace
}  // namespace revozo::testing
