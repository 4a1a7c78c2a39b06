// Tool calls through the real binary to the fake agent, over both transports: what the agent
// receives, what the assistant sees for each kind of answer or failure, ordering, and the
// exit at end of input.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "platform/json.hpp"
#include "support/fake_agent.hpp"
#include "support/json_match.hpp"
#include "support/server_process.hpp"
#include "tools/tool_catalogue.hpp"

namespace revozo::testing {
namespace {

using namespace std::chrono_literals;

enum class Transport { http, socket };

std::string callLine(const std::string& id, const std::string& tool, const std::string& arguments = "") {
  std::string params = R"({"name":")" + tool + "\"";
  if (!arguments.empty()) params += R"(,"arguments":)" + arguments;
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":)" + params + "}}\n";
}

std::string toolResult(const std::string& id, const std::string& text, bool isError) {
  json::object result{{"content", json::array{{{"type", "text"}, {"text", text}}}}, {"isError", isError}};
  json::object reply{{"jsonrpc", "2.0"}, {"result", result}};
  JsonError error;
  reply["id"] = *parseJsonContainer("[" + id + "]", &error)->as_array().begin();
  return boost::json::serialize(reply);
}

json::value parse(std::string_view text) {
  JsonError error;
  auto value = parseJsonContainer(text, &error);
  EXPECT_TRUE(value) << text << ": " << error.description;
  return value ? *value : json::value();
}

class BridgeTest : public ::testing::TestWithParam<Transport> {
 protected:
  ServerOptions options() const {
    ServerOptions o;
    if (GetParam() == Transport::socket) {
      o.env["REVOZO_AGENT_SOCKET"] = agent.socketPath();
      o.env["REVOZO_AGENT_URL"] = "http://127.0.0.1:9/never-used";
    } else {
      o.env["REVOZO_AGENT_URL"] = agent.url();
    }
    return o;
  }
  bool overSocket() const { return GetParam() == Transport::socket; }

  FakeAgent agent;
};

INSTANTIATE_TEST_SUITE_P(Transports, BridgeTest, ::testing::Values(Transport::http, Transport::socket),
                         [](const auto& info) { return info.param == Transport::http ? "HTTP" : "Socket"; });

TEST_P(BridgeTest, EveryToolReachesTheAgentWithItsCommand) {
  std::string input;
  const json::array& tools = toolDefinitions();
  int id = 0;
  for (const auto& tool : tools) {
    const std::string n = std::to_string(++id);
    input += callLine(n, std::string(tool.at("name").as_string()), R"({"n":)" + n + "}");
  }
  input += callLine("\"arr\"", "revozo_ping", "[1,2]");
  const ServerResult result = runServer(input, options());
  ASSERT_EQ(result.exitStatus, 0) << result.stderrText;
  EXPECT_EQ(result.stderrText, "");

  const auto requests = agent.received();
  ASSERT_EQ(requests.size(), tools.size() + 1);
  const auto lines = splitLines(result.stdoutText);
  ASSERT_EQ(lines.size(), tools.size() + 1);
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const auto command = agentCommandForTool(std::string_view(tools[i].at("name").as_string()));
    const std::string expected =
        R"({"command":")" + std::string(*command) + R"(","arguments":{"n":)" + std::to_string(i + 1) + "}}";
    // The request is compact JSON, byte for byte.
    EXPECT_EQ(requests[i].body, expected);
    EXPECT_EQ(requests[i].overSocket, overSocket());
    if (overSocket()) {
      EXPECT_EQ(requests[i].announcedLength, expected.size());
    } else {
      EXPECT_EQ(requests[i].method, "POST");
      EXPECT_EQ(requests[i].target, "/agent");
      EXPECT_EQ(requests[i].headers.at("content-type"), "application/json");
      EXPECT_EQ(requests[i].headers.count("expect"), 0u);
    }
    EXPECT_TRUE(JsonTextEquals(lines[i], toolResult(std::to_string(i + 1), "{\n  \"ok\": true\n}", false)));
  }
  EXPECT_EQ(requests.back().body, R"({"command":"ping","arguments":{}})");
}

TEST_P(BridgeTest, AnswersAndFailuresBecomeToolResults) {
  struct Case {
    AgentScript script;
    std::string text;  // empty: the text is checked by prefix below
    bool isError;
  };
  auto reply = [](std::string body) {
    AgentScript s;
    s.body = std::move(body);
    return s;
  };
  std::vector<Case> cases = {
      {reply(R"({"ok":true,"items":[{"uid":"p1","title":"Home"}],"n":0.5})"),
       "{\n  \"ok\": true,\n  \"items\": [\n    {\n      \"uid\": \"p1\",\n      \"title\": \"Home\"\n    }\n  ],\n  \"n\": 0.5\n}",
       false},
      {reply(R"({"ok":false,"error":"No such page."})"), "{\n  \"ok\": false,\n  \"error\": \"No such page.\"\n}", true},
      {reply(R"({"ok":0})"), "{\n  \"ok\": 0\n}", true},
      {reply(R"({"ok":null})"), "{\n  \"ok\": null\n}", false},
      {reply(R"([1,"two"])"), "[\n  1,\n  \"two\"\n]", false},
      {reply("not json"), "", true},
      {reply("42"), "", true},
  };
  std::string input;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    agent.enqueue(cases[i].script);
    input += callLine(std::to_string(i), "revozo_list_projects");
  }
  const ServerResult result = runServer(input, options());
  ASSERT_EQ(result.exitStatus, 0);
  const auto lines = splitLines(result.stdoutText);
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const json::value line = parse(lines[i]);
    EXPECT_EQ(line.at("id"), json::value(static_cast<std::int64_t>(i)));
    EXPECT_EQ(line.at("result").at("isError"), json::value(cases[i].isError)) << lines[i];
    const auto& text = line.at("result").at("content").at(0).at("text").as_string();
    if (!cases[i].text.empty()) {
      EXPECT_EQ(text, cases[i].text);
    } else {
      EXPECT_FALSE(text.empty());  // the JSON reader's own description
    }
  }
}

TEST_P(BridgeTest, NotificationCallIsAnsweredWithNullIdAndRepliesKeepOrder) {
  AgentScript slow;
  slow.delayBeforeReply = 300ms;
  slow.body = R"({"ok":true,"first":1})";
  agent.enqueue(slow);
  ServerProcess server(options());
  server.send(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"revozo_ping"}})" "\n");
  server.send(callLine("2", "revozo_get_selection"));
  server.send(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})" "\n");
  // The second call is not sent before the first one's reply is out.
  ASSERT_TRUE(agent.waitForRequests(1, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(agent.received().size(), 1u);
  const auto first = server.readLine(10s);
  ASSERT_TRUE(first);
  EXPECT_TRUE(JsonTextEquals(*first, toolResult("null", "{\n  \"ok\": true,\n  \"first\": 1\n}", false)));
  const auto second = server.readLine(10s);
  ASSERT_TRUE(second);
  EXPECT_EQ(parse(*second).at("id"), json::value(2));
  const auto third = server.readLine(10s);
  ASSERT_TRUE(third);
  EXPECT_EQ(parse(*third).at("id"), json::value(3));
  EXPECT_EQ(parse(*third).at("result").at("tools").as_array().size(), 38u);
  server.closeInput();
  EXPECT_EQ(server.wait().exitStatus, 0);
}

TEST_P(BridgeTest, CallInFlightAtEndOfInputIsAnsweredBeforeExit) {
  AgentScript slow;
  slow.delayBeforeReply = 500ms;
  agent.enqueue(slow);
  const ServerResult result = runServer(callLine("1", "revozo_ping"), options());
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_TRUE(JsonLinesEqual(result.stdoutText, {toolResult("1", "{\n  \"ok\": true\n}", false)}));
}

TEST_P(BridgeTest, PeerClosingDuringTheRequestDoesNotEndTheProcess) {
  AgentScript rude;
  rude.closeWithoutReading = true;
  agent.enqueue(rude);
  // A request far larger than any socket buffer, so the close lands mid-write.
  const std::string big = R"({"blob":")" + std::string(4 << 20, 'x') + "\"}";
  const ServerResult result = runServer(callLine("1", "revozo_set_item_properties", big) + callLine("2", "revozo_ping"), options());
  ASSERT_EQ(result.termSignal, 0);
  EXPECT_EQ(result.exitStatus, 0);
  const auto lines = splitLines(result.stdoutText);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(parse(lines[0]).at("result").at("isError"), json::value(true));
  if (overSocket()) {
    EXPECT_TRUE(JsonTextEquals(lines[0], toolResult("1", "Could not communicate with the Revozo agent socket.", true)));
  }
  EXPECT_TRUE(JsonTextEquals(lines[1], toolResult("2", "{\n  \"ok\": true\n}", false)));
}

TEST(BridgeHTTP, StatusAndEndpointFailures) {
  FakeAgent agent;
  struct Case {
    int status;
    std::optional<std::string> body;
    std::string text;  // empty: any non-empty text
  } cases[] = {
      {404, R"({"ok":true})", "Revozo returned HTTP 404."},
      {500, std::nullopt, "Revozo returned HTTP 500."},
      {299, R"({"ok":true})", "{\n  \"ok\": true\n}"},
      {204, std::nullopt, ""},
  };
  std::string input;
  int id = 0;
  for (const auto& c : cases) {
    AgentScript s;
    s.status = c.status;
    s.body = c.body;
    agent.enqueue(s);
    input += callLine(std::to_string(++id), "revozo_ping");
  }
  ServerOptions options;
  options.env["REVOZO_AGENT_URL"] = agent.url();
  options.env["REVOZO_AGENT_SOCKET"] = "";  // empty: HTTP is used
  const ServerResult result = runServer(input, options);
  const auto lines = splitLines(result.stdoutText);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const json::value line = parse(lines[i]);
    const auto& text = line.at("result").at("content").at(0).at("text").as_string();
    if (cases[i].text.empty()) {
      EXPECT_FALSE(text.empty());
      EXPECT_EQ(line.at("result").at("isError"), json::value(true));
    } else {
      EXPECT_EQ(text, cases[i].text);
    }
  }

  struct UrlCase {
    std::optional<std::string> url;
    std::string text;
  } urls[] = {
      {"", "unsupported URL"},
      {"not a url", "unsupported URL"},
      {"http://127.0.0.1:1/agent", ""},  // refused: curl's text names the address
  };
  for (const auto& u : urls) {
    ServerOptions o;
    o.env["REVOZO_AGENT_URL"] = u.url;
    const ServerResult r = runServer(callLine("7", "revozo_ping"), o);
    const auto out = splitLines(r.stdoutText);
    ASSERT_EQ(out.size(), 1u) << *u.url;
    const json::value line = parse(out[0]);
    EXPECT_EQ(line.at("result").at("isError"), json::value(true));
    const std::string text(line.at("result").at("content").at(0).at("text").as_string());
    if (u.text.empty()) {
      EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, u.text);
    }
  }
}

TEST(BridgeSocket, PathAndFrameFailures) {
  FakeAgent agent;
  const std::string tooLong = "/tmp/" + std::string(99, 'p');  // 104 bytes
  AgentScript zero;
  zero.body = "";
  zero.announcedLength = 0;
  AgentScript huge;
  huge.announcedLength = 8'388'609;
  struct Case {
    std::string path;
    std::optional<AgentScript> script;
    std::string text;
  } cases[] = {
      {tooLong, std::nullopt, "Revozo agent socket path is too long."},
      {agent.socketPath(), zero, "Revozo agent returned an invalid response length."},
      {agent.socketPath(), huge, "Revozo agent returned an invalid response length."},
      {"/nonexistent/agent.sock", std::nullopt, "Could not communicate with the Revozo agent socket."},
  };
  for (const auto& c : cases) {
    if (c.script) agent.enqueue(*c.script);
    ServerOptions o;
    o.env["REVOZO_AGENT_SOCKET"] = c.path;
    const ServerResult r = runServer(callLine("1", "revozo_ping") + callLine("2", "revozo_ping"), o);
    const auto out = splitLines(r.stdoutText);
    ASSERT_EQ(out.size(), 2u) << c.text;
    EXPECT_TRUE(JsonTextEquals(out[0], toolResult("1", c.text, true))) << c.path;
  }
  // An oversized request is refused before any connection is made.
  const std::size_t before = agent.connectionsAccepted();
  ServerOptions o;
  o.env["REVOZO_AGENT_SOCKET"] = agent.socketPath();
  const std::string big = R"({"blob":")" + std::string(8'388'608, 'x') + "\"}";
  const ServerResult r = runServer(callLine("1", "revozo_set_item_properties", big), o);
  EXPECT_TRUE(JsonLinesEqual(r.stdoutText, {toolResult("1", "Could not reach Revozo.", true)}));
  EXPECT_EQ(agent.connectionsAccepted(), before);
}

// The product's own time limits, end to end: an agent that never answers is ended by the 30-second
// idle limit, and one that trickles a byte at a time by the 31-second bound.
TEST(SlowTimeLimits, RealIdleAndOverallLimits) {
  FakeAgent agent;
  AgentScript silent;
  silent.neverAnswer = true;
  AgentScript trickle;
  trickle.trickleInterval = 2s;
  trickle.body = std::string(1000, ' ') + "{}";

  struct Run {
    std::string name;
    ServerOptions options;
    AgentScript script;
    std::string expected;  // empty: any error text
    std::chrono::milliseconds min, max;
    ServerResult result;
    std::chrono::milliseconds took{};
  };
  std::vector<Run> runs(3);
  runs[0].name = "http silent";
  runs[0].options.env["REVOZO_AGENT_URL"] = agent.url();
  runs[0].min = 29s, runs[0].max = 31s;
  runs[1].name = "http trickle";
  runs[1].options.env["REVOZO_AGENT_URL"] = agent.url();
  runs[1].expected = "The request timed out.";
  runs[1].min = 30500ms, runs[1].max = 33s;
  runs[2].name = "socket trickle";
  runs[2].options.env["REVOZO_AGENT_SOCKET"] = agent.socketPath();
  runs[2].expected = "Could not communicate with the Revozo agent socket.";
  runs[2].min = 30500ms, runs[2].max = 33s;
  for (auto& run : runs) run.options.timeout = 60s;

  // Scripts are taken in connection order, so the servers start one after another.
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    agent.enqueue(i == 0 ? silent : trickle);
    threads.emplace_back([&run = runs[i]] {
      const auto start = std::chrono::steady_clock::now();
      run.result = runServer(callLine("1", "revozo_ping"), run.options);
      run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    });
    ASSERT_TRUE(agent.waitForRequests(i + 1, 10s));
  }
  for (auto& t : threads) t.join();
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    EXPECT_GE(run.took, run.min);
    EXPECT_LE(run.took, run.max);
    const auto lines = splitLines(run.result.stdoutText);
    ASSERT_EQ(lines.size(), 1u);
    const json::value line = parse(lines[0]);
    EXPECT_EQ(line.at("result").at("isError"), json::value(true));
    if (!run.expected.empty()) {
      EXPECT_EQ(line.at("result").at("content").at(0).at("text"), json::value(run.expected));
    }
  }
}

}  // namespace
}  // namespace revozo::testing
