// Tool-call forwarding and result mapping, with the transports replaced by recorders.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <boost/json/serialize.hpp>

#include "bridge/tool_call.hpp"
#include "main/server.hpp"
#include "platform/json_writer.hpp"
#include "support/capturing_output.hpp"
#include "support/json_match.hpp"
#include "support/test_lines.hpp"

namespace revozo {
namespace {

using revozo::testing::CapturingOutput;
using revozo::testing::JsonTextEquals;
using revozo::testing::parse;
using revozo::testing::parseObject;
using revozo::testing::statelessMeta;

class ToolCallTest : public ::testing::Test {
 protected:
  ToolCallTest() {
    ::unsetenv("REVOZO_AGENT_SOCKET");
    processor = std::make_shared<MCPMessageProcessor>(output, serverMethods(context), [] {});
  }
  ~ToolCallTest() override { ::unsetenv("REVOZO_AGENT_SOCKET"); }

  struct Sent {
    std::string transport;
    std::string request;  // compact JSON
    TransportCompletion completion;
    std::shared_ptr<StopSignal> stop;
  };

  StartAgentCall recorder() {
    return [this](AgentEndpoint endpoint, json::object request, TransportCompletion& completion) {
      std::string text;
      appendCompactJson(request, text, nullptr);
      auto stop = std::make_shared<StopSignal>();
      sent.push_back({endpoint.transport == AgentEndpoint::Transport::socket ? "socket" : "http", text,
                      std::move(completion), stop});
      return stop;
    };
  }

  static AgentOutcome replied(std::optional<std::string> reply, std::optional<MCPAgentError> error = std::nullopt) {
    return AgentOutcome{std::move(reply), std::move(error), false};
  }

  void send(std::string_view line) { processor->enqueueMessage(parseObject(line)); }

  // Whether a "ping" is answered at once, which it is only when no message is in progress.
  ::testing::AssertionResult takesTheNextMessageAtOnce() {
    const auto before = output.lines().size();
    send(R"({"id":"next ping","method":"ping"})");
    const auto lines = output.lines();
    if (lines.size() != before + 1) return ::testing::AssertionFailure() << "a ping was not answered at once";
    return JsonTextEquals(lines.back(), R"({"jsonrpc":"2.0","id":"next ping","result":{}})");
  }

  CapturingOutput output;
  std::vector<Sent> sent;
  ToolCallContext context{recorder()};
  std::shared_ptr<MCPMessageProcessor> processor;
};

TEST_F(ToolCallTest, BuildsTheAgentRequest) {
  struct Case {
    const char* call;
    const char* request;
  } cases[] = {
      {R"({"id":3,"method":"tools/call","params":{"name":"revozo_ping"}})", R"({"command":"ping","arguments":{}})"},
      {R"({"id":4,"method":"tools/call","params":{"name":"revozo_get_item","arguments":{"uid":"p1","n":[1.5]}}})",
       R"({"command":"getItem","arguments":{"uid":"p1","n":[1.5]}})"},
      {R"({"id":5,"method":"tools/call","params":{"name":"revozo_list_projects","arguments":[1]}})",
       R"({"command":"listProjects","arguments":{}})"},
      {R"({"id":6,"method":"tools/call","params":{"name":"revozo_set_tresk_select","arguments":"x"}})",
       R"({"command":"setRevozOelect","arguments":{}})"},
  };
  for (const auto& c : cases) {
    sent.clear();
    send(c.call);
    ASSERT_EQ(sent.size(), 1u) << c.call;
    EXPECT_EQ(sent[0].transport, "http");
    EXPECT_TRUE(JsonTextEquals(sent[0].request, c.request));
    sent[0].completion(replied(R"({"ok":true})"));
  }
}

TEST_F(ToolCallTest, UnknownOrMissingToolIsAnInvalidParamsError) {
  struct Case {
    std::string call;
    const char* reply;
  } cases[] = {
      {R"({"id":1,"method":"tools/call","params":{"name":"revozo_nothing"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Unknown tool: revozo_nothing"}})"},
      {R"({"id":2,"method":"tools/call"})",
       R"j({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Unknown tool: (missing)"}})j"},
      {R"({"id":3,"method":"tools/call","params":[{"name":"revozo_ping"}]})",
       R"j({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Unknown tool: (missing)"}})j"},
      {R"({"id":4,"method":"tools/call","params":{"name":7}})",
       R"j({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Unknown tool: (missing)"}})j"},
      {R"({"method":"tools/call","params":{"name":"Revozo_Ping"}})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32602,"message":"Unknown tool: Revozo_Ping"}})"},
      {R"({"id":9,"method":"tools/call","params":{"name":"revozo_nothing",)" + statelessMeta() + "}}",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"Unknown tool: revozo_nothing"}})"},
  };
  for (const auto& c : cases) {
    const auto before = output.lines().size();
    send(c.call);
    ASSERT_EQ(output.lines().size(), before + 1) << c.call;
    EXPECT_TRUE(JsonTextEquals(output.lines().back(), c.reply));
  }
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(takesTheNextMessageAtOnce());
}

TEST_F(ToolCallTest, ChoosesTheSocketOnlyWhenItsVariableIsNotEmpty) {
  ::setenv("REVOZO_AGENT_SOCKET", "", 1);
  send(R"({"id":1,"method":"tools/call","params":{"name":"revozo_ping"}})");
  ::setenv("REVOZO_AGENT_SOCKET", "/tmp/agent.sock", 1);
  sent.back().completion(replied("{}"));
  send(R"({"id":2,"method":"tools/call","params":{"name":"revozo_ping"}})");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].transport, "http");
  EXPECT_EQ(sent[1].transport, "socket");
  sent.back().completion(replied("{}"));
}

// Each outcome becomes the same tool result in either generation; the stateless revision puts
// its own members around it.
TEST_F(ToolCallTest, MapsEachOutcomeToAToolResult) {
  enum class Generation { handshake, stateless };
  using G = Generation;
  struct Case {
    Generation generation;
    std::optional<std::string> reply;
    std::optional<MCPAgentError> error;
    std::string text;
    bool isError;
  } cases[] = {
      {G::handshake, R"({"ok":true,"items":[]})", std::nullopt, "{\n  \"ok\": true,\n  \"items\": []\n}", false},
      {G::handshake, R"({"ok":false,"error":"x"})", std::nullopt, "{\n  \"ok\": false,\n  \"error\": \"x\"\n}", true},
      {G::handshake, R"({"ok":0})", std::nullopt, "{\n  \"ok\": 0\n}", true},
      {G::handshake, R"({"ok":7})", std::nullopt, "{\n  \"ok\": 7\n}", false},
      {G::handshake, R"({"ok":0.0})", std::nullopt, "{\n  \"ok\": 0.0\n}", true},
      {G::handshake, R"({"ok":null})", std::nullopt, "{\n  \"ok\": null\n}", false},
      {G::handshake, R"({"ok":[]})", std::nullopt, "{\n  \"ok\": []\n}", false},
      {G::handshake, R"({"ok":"no"})", std::nullopt, "{\n  \"ok\": \"no\"\n}", true},
      {G::handshake, R"({"ok":" +007"})", std::nullopt, "{\n  \"ok\": \" +007\"\n}", false},
      {G::handshake, R"({"ok":"yes"})", std::nullopt, "{\n  \"ok\": \"yes\"\n}", false},
      {G::handshake, R"({"ok":"True"})", std::nullopt, "{\n  \"ok\": \"True\"\n}", false},
      {G::handshake, R"({"ok":"000"})", std::nullopt, "{\n  \"ok\": \"000\"\n}", true},
      {G::handshake, R"({"ok":""})", std::nullopt, "{\n  \"ok\": \"\"\n}", true},
      {G::handshake, R"({"ok":"-0.5"})", std::nullopt, "{\n  \"ok\": \"-0.5\"\n}", true},
      {G::handshake, R"([{"ok":false}])", std::nullopt, "[\n  {\n    \"ok\": false\n  }\n]", false},
      {G::handshake, R"({"done":1})", MCPAgentError("ignored"), "{\n  \"done\": 1\n}", false},
      {G::handshake, std::nullopt, MCPAgentError("Could not communicate with the Revozo agent socket."),
       "Could not communicate with the Revozo agent socket.", true},
      {G::handshake, std::nullopt, MCPAgentError::outOfMemory(), std::strerror(ENOMEM), true},
      {G::handshake, std::nullopt, std::nullopt, "Could not reach Revozo.", true},
      // an answer that is not JSON shows the reader's description
      {G::handshake, "", std::nullopt, "incomplete JSON", true},
      {G::handshake, R"({"ok" true})", std::nullopt, "syntax error", true},
      {G::handshake, "42", std::nullopt, "JSON text did not start with array or object.", true},
      {G::stateless, R"({"ok":true})", std::nullopt, "{\n  \"ok\": true\n}", false},
      {G::stateless, R"({"ok":false})", std::nullopt, "{\n  \"ok\": false\n}", true},
      {G::stateless, "", std::nullopt, "incomplete JSON", true},
      {G::stateless, std::nullopt, MCPAgentError("The request timed out."), "The request timed out.", true},
  };
  int id = 0;
  for (const auto& c : cases) {
    const bool stateless = c.generation == G::stateless;
    SCOPED_TRACE((stateless ? "stateless: " : "handshake: ") + c.text);
    send(R"({"id":)" + std::to_string(++id) + R"(,"method":"tools/call","params":{"name":"revozo_list_projects")" +
         (stateless ? "," + statelessMeta() : "") + "}}");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(JsonTextEquals(sent[0].request, R"({"command":"listProjects","arguments":{}})"));
    sent[0].completion(replied(c.reply, c.error));
    sent.clear();
    json::object result{{"content", json::array{{{"type", "text"}, {"text", c.text}}}}, {"isError", c.isError}};
    if (stateless) {
      result["resultType"] = "complete";
      result["_meta"] = {
          {"io.modelcontextprotocol/serverInfo", {{"name", "revozo-native-agent"}, {"version", REVOZO_VERSION}}}};
    }
    const json::object expected{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
    ASSERT_FALSE(output.lines().empty());
    EXPECT_TRUE(JsonTextEquals(output.lines().back(), json::serialize(expected)));
    EXPECT_TRUE(takesTheNextMessageAtOnce());
  }
}

// A call the host cancels is stopped through its signal; once its exchange ends stopped, the
// message is ended without a reply and the next one is taken. A call stopped by anything else
// still owes its reply: the internal error.
TEST_F(ToolCallTest, AStoppedCallIsAnsweredOnlyWhenNotCancelled) {
  for (const bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "cancelled by the host" : "stopped otherwise");
    sent.clear();
    const auto before = output.lines().size();
    send(R"({"id":1,"method":"tools/call","params":{"name":"revozo_ping"}})");
    send(R"({"id":2,"method":"tools/list"})");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(output.lines().size(), before);

    if (cancelled) {
      send(R"({"method":"notifications/cancelled","params":{"requestId":1}})");
    } else {
      sent[0].stop->stop();
    }
    EXPECT_TRUE(sent[0].stop->stopped());
    sent[0].completion(AgentOutcome{std::nullopt, std::nullopt, true});
    const auto lines = output.lines();
    ASSERT_EQ(lines.size(), before + (cancelled ? 1 : 2));
    if (!cancelled) {
      EXPECT_TRUE(JsonTextEquals(lines[before], R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,)"
                                                R"("message":"Internal error: the request ended without a reply"}})"));
    }
    EXPECT_EQ(parse(lines.back()).at("id"), json::value(2));
    EXPECT_TRUE(takesTheNextMessageAtOnce());
  }
}

// Cancelling the call in progress stops it through its stop signal at once, whichever generation
// it came in; whatever outcome then arrives, even a real one that was already on its way, the
// call is not answered and the next message goes.
TEST_F(ToolCallTest, ACancelledCallIsNeverAnswered) {
  const std::string stateless = "," + statelessMeta();
  struct Case {
    const char* name;
    std::string params;
    AgentOutcome outcome;
  } cases[] = {
      {"stopped", "", AgentOutcome{std::nullopt, std::nullopt, true}},
      {"answered meanwhile", "", replied(R"({"ok":true})")},
      {"failed meanwhile", "", replied(std::nullopt, MCPAgentError("x"))},
      {"stateless, stopped", stateless, AgentOutcome{std::nullopt, std::nullopt, true}},
      {"stateless, answered meanwhile", stateless, replied(R"({"ok":true})")},
  };
  int id = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    const auto before = output.lines().size();
    const std::string callId = std::to_string(++id);
    send(R"({"id":)" + callId + R"(,"method":"tools/call","params":{"name":"revozo_ping")" + c.params + "}}");
    send(R"({"id":"next","method":"tools/list"})");
    ASSERT_EQ(sent.size(), 1u);
    send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + callId + "}}");
    EXPECT_TRUE(sent[0].stop->stopped());
    EXPECT_EQ(output.lines().size(), before);

    sent[0].completion(std::move(c.outcome));
    ASSERT_EQ(output.lines().size(), before + 1);
    EXPECT_EQ(parse(output.lines().back()).at("id"), json::value("next"));
    EXPECT_TRUE(takesTheNextMessageAtOnce());
  }
}

TEST_F(ToolCallTest, UnwritableReplyBecomesAnErrorText) {
  send(R"({"id":9,"method":"tools/call","params":{"name":"revozo_ping"}})");
  ASSERT_EQ(sent.size(), 1u);
  sent[0].completion(replied(R"({"ok":true,"x":[1e999]})"));
  const json::value reply = parse(output.lines().back());
  EXPECT_EQ(reply.at("result").at("isError"), json::value(false));
  const auto& text = reply.at("result").at("content").at(0).at("text").as_string();
  EXPECT_NE(text.find("NaN"), json::string::npos) << text;
}

}  // namespace
}  // namespace revozo

namespace revozo {
namespace {

// A transport completion runs at most once, and is already empty while it runs, so whatever it
// sets off cannot reach it again.
TEST(TransportCompletion, RunsOnceAndIsEmptyWhileItRuns) {
  int runs = 0;
  bool emptyWhileRunning = false;
  TransportCompletion completion;
  completion = [&](AgentOutcome outcome) {
    ++runs;
    emptyWhileRunning = !completion;
    EXPECT_EQ(outcome.reply, "{}");
  };
  ASSERT_TRUE(completion);
  completion(AgentOutcome{"{}", std::nullopt, false});
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(emptyWhileRunning);
  EXPECT_FALSE(completion);
#if defined(NDEBUG)
  completion(AgentOutcome{"{}", std::nullopt, false});  // a fault, but a harmless one in a release build
  EXPECT_EQ(runs, 1);
#else
  EXPECT_DEATH(completion(AgentOutcome{"{}", std::nullopt, false}), "called twice");
#endif
}

}  // namespace
}  // namespace revozo
