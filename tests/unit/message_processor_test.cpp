// Dispatch, ordering and shutdown of the message processor, driven in-process.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/io_lane.hpp"
#include "platform/json.hpp"
#include "platform/unique_function.hpp"
#include "protocol/message_processor.hpp"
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

// The processor with the protocol's own methods and stand-ins for the tool methods, served in
// both generations: "tools/list" answers an empty list, "tools/call" is kept pending, with a stop
// signal given to it, until the test finishes it.
class ProcessorTest : public ::testing::Test {
 protected:
  ProcessorTest() {
    std::vector<Method> methods{initializeMethod(), pingMethod(), discoverMethod()};
    methods.push_back(Method{"tools/call",
                             [this](const json::object& message, PendingReply& reply) {
                               auto stop = std::make_shared<StopSignal>();
                               reply.stopOnCancel(stop);
                               calls.push_back({message, reply.id(), std::move(stop), std::move(reply)});
                             },
                             true, true, true});
    methods.push_back(Method{"tools/list",
                             [](const json::object&, PendingReply& reply) { reply.sendResult(R"("tools":[])", true); },
                             true, true, false});
    processor = std::make_shared<MCPMessageProcessor>(output, std::move(methods), [this] { ++exits; });
  }
  ~ProcessorTest() override {
    for (auto& call : calls) {
      if (call.reply) call.reply.finish();
    }
  }

  void send(std::string_view line) { processor->enqueueMessage(parseObject(line)); }

  // Whether a "ping" is answered at once, which it is only when no message is in progress.
  ::testing::AssertionResult takesTheNextMessageAtOnce() {
    const auto before = output.lines().size();
    send(R"({"id":"next","method":"ping"})");
    const auto lines = output.lines();
    if (lines.size() != before + 1) return ::testing::AssertionFailure() << "a ping was not answered at once";
    return JsonTextEquals(lines.back(), R"({"jsonrpc":"2.0","id":"next","result":{}})");
  }

  struct Case {
    std::string request;
    std::string reply;  // empty: no reply
  };
  // Sends each request on an idle processor and compares what it answers at once.
  void expectReplies(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      const auto before = output.lines().size();
      send(c.request);
      const auto lines = output.lines();
      if (c.reply.empty()) {
        EXPECT_EQ(lines.size(), before) << c.request;
      } else {
        ASSERT_EQ(lines.size(), before + 1) << c.request;
        EXPECT_TRUE(JsonTextEquals(lines.back(), c.reply)) << c.request;
      }
      EXPECT_TRUE(takesTheNextMessageAtOnce()) << c.request;
    }
    EXPECT_TRUE(output.diagnostics().empty());
  }

  struct PendingCall {
    json::object message;
    MessageId id;
    std::shared_ptr<StopSignal> stop;
    PendingReply reply;
  };

  CapturingOutput output;
  std::vector<PendingCall> calls;
  int exits = 0;
  std::shared_ptr<MCPMessageProcessor> processor;
};

TEST_F(ProcessorTest, AnswersEachRequestAsSpecified) {
  const std::string initResult =
      R"("capabilities":{"tools":{"listChanged":false}},)"
      R"("serverInfo":{"name":"revozo-native-agent","version":")" REVOZO_VERSION R"("})";
  auto initialized = [&](const char* id, const char* version) {
    return std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"result":{"protocolVersion":")" + version + "\"," +
           initResult + "}}";
  };
  expectReplies({
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", initialized("1", "2025-06-18")},
      {R"({"id":"a","method":"initialize","params":{"protocolVersion":"1999-01-01"}})", initialized(R"("a")", "2025-11-25")},
      {R"({"id":2,"method":"initialize","params":[1]})", initialized("2", "2025-06-18")},
      {R"({"id":3,"method":"initialize","params":{"protocolVersion":5}})", initialized("3", "2025-06-18")},
      {R"({"id":3,"method":"initialize","params":{"protocolVersion":null}})", initialized("3", "2025-06-18")},
      {R"({"id":3,"method":"initialize","params":{"protocolVersion":{"v":"2025-11-25"}}})", initialized("3", "2025-06-18")},
      {R"({"id":3,"method":"initialize","params":{"protocolVersion":["2024-11-05"]}})", initialized("3", "2025-06-18")},
      {R"({"id":4,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})", initialized("4", "2024-11-05")},
      {R"({"id":5,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})", initialized("5", "2025-03-26")},
      {R"({"id":6,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})", initialized("6", "2025-11-25")},
      {R"({"id":7,"method":"initialize","params":{"protocolVersion":"2026-07-28"}})", initialized("7", "2025-11-25")},
      {R"({"method":"initialize"})", initialized("null", "2025-06-18")},
      {R"({"id":{"x":[1]},"method":"initialize"})", initialized(R"({"x":[1]})", "2025-06-18")},
      {R"({"id":1})", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"id":1,"method":5})", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"id":null,"method":null})", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"method":5})", ""},
      {R"({"id":2,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Unknown method: resources/list"}})"},
      {R"({"id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"id":"p","method":"ping","params":{}})", R"({"jsonrpc":"2.0","id":"p","result":{}})"},
      {R"({"method":"ping"})", ""},
      {R"({"id":8,"method":"Initialize"})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"Unknown method: Initialize"}})"},
      {R"({"method":"resources/list"})", ""},
      {R"({"method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"1.0","method":"tools/list"})", ""},
      {R"({"id":9,"method":"tools/list"})", R"({"jsonrpc":"2.0","id":9,"result":{"tools":[]}})"},
      {R"({"id":10,"method":"tools/list/"})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32601,"message":"Unknown method: tools/list/"}})"},
      // A cancellation that carries an id is a request, of a method nobody serves.
      {R"({"id":11,"method":"notifications/cancelled","params":{"requestId":9}})",
       R"({"jsonrpc":"2.0","id":11,"error":{"code":-32601,"message":"Unknown method: notifications/cancelled"}})"},
  });
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(exits, 0);
}

// The version named in params._meta selects the stateless revision, whose envelope is checked
// before the method is looked up: the version first, then the client's capabilities.
TEST_F(ProcessorTest, StatelessRequestsAreCheckedThenDispatchedByGeneration) {
  const std::string version = R"("io.modelcontextprotocol/protocolVersion":"2026-07-28")";
  const std::string caps = R"("io.modelcontextprotocol/clientCapabilities":{})";
  const std::string meta = R"("params":{)" + statelessMeta() + "}";
  const std::string serverInfo =
      R"("_meta":{"io.modelcontextprotocol/serverInfo":)"
      R"({"name":"revozo-native-agent","version":")" REVOZO_VERSION R"("}})";
  auto error = [](const char* id, int code, const std::string& message, const std::string& data = "") {
    return std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"error":{"code":)" + std::to_string(code) +
           R"(,"message":")" + message + "\"" + (data.empty() ? "" : R"(,"data":)" + data) + "}}";
  };
  auto unsupported = [&](const char* id, const char* requested) {
    return error(id, -32022, "Unsupported protocol version",
                 std::string(R"({"supported":["2026-07-28"],"requested":")") + requested + "\"}");
  };
  const std::string missingVersion = "Missing io.modelcontextprotocol/protocolVersion in _meta";
  // The stateless revision's wrapper around a result's members, written by the reply itself.
  auto statelessResult = [&](const std::string& id, const std::string& members, bool cacheable) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"resultType":"complete",)" + members +
           (cacheable ? R"(,"ttlMs":3600000,"cacheScope":"public")" : "") + "," + serverInfo + "}}";
  };
  expectReplies({
      {R"({"jsonrpc":"2.0","id":"d","method":"server/discover",)" + meta + "}",
       R"({"jsonrpc":"2.0","id":"d","result":{"resultType":"complete","supportedVersions":["2026-07-28"],)"
       R"("capabilities":{"tools":{}},"ttlMs":3600000,"cacheScope":"public",)" + serverInfo + "}}"},
      {R"({"id":1,"method":"tools/list",)" + meta + "}", statelessResult("1", R"("tools":[])", true)},
      // Without the version, the same method is the handshake's; server/discover has none there.
      {R"({"id":2,"method":"tools/list","params":{"_meta":{)" + caps + R"(,"progressToken":1}}})",
       R"({"jsonrpc":"2.0","id":2,"result":{"tools":[]}})"},
      {R"({"id":3,"method":"tools/list","params":{"_meta":"2026-07-28"}})", R"({"jsonrpc":"2.0","id":3,"result":{"tools":[]}})"},
      {R"({"id":4,"method":"server/discover"})", error("4", -32602, missingVersion)},
      {R"({"id":5,"method":"server/discover","params":{"_meta":{)" + caps + "}}}", error("5", -32602, missingVersion)},
      {R"({"method":"server/discover"})", ""},
      // The version is looked at before anything else of the request.
      {R"({"id":6,"method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25",)" +
           caps + "}}}",
       unsupported("6", "2025-11-25")},
      {R"({"id":7,"method":"no/such","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"1900-01-01"}}})",
       unsupported("7", "1900-01-01")},
      {R"({"id":8,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":20260728}}})",
       error("8", -32602, "io.modelcontextprotocol/protocolVersion must be a string")},
      {R"({"id":9,"method":"tools/list","params":{"_meta":{)" + version + "}}}",
       error("9", -32602, "Missing io.modelcontextprotocol/clientCapabilities in _meta")},
      {R"({"id":10,"method":"tools/list","params":{"_meta":{)" + version +
           R"(,"io.modelcontextprotocol/clientCapabilities":[]}}})",
       error("10", -32602, "io.modelcontextprotocol/clientCapabilities must be an object")},
      {R"({"id":11,"method":"initialize",)" + meta + "}", error("11", -32601, "Unknown method: initialize")},
      {R"({"id":12,"method":"ping",)" + meta + "}", error("12", -32601, "Unknown method: ping")},
      {R"({"id":13,"method":"resources/list",)" + meta + "}", error("13", -32601, "Unknown method: resources/list")},
      {R"({"id":14,)" + meta + "}", error("14", -32600, "Invalid Request")},
      // This revision's ids are strings and integers; a request with any other is invalid, and
      // its reply cannot name it.
      {R"({"id":null,"method":"tools/list",)" + meta + "}", error("null", -32600, "Invalid Request")},
      {R"({"id":1.5,"method":"server/discover",)" + meta + "}", error("null", -32600, "Invalid Request")},
      {R"({"id":true,"method":"tools/call",)" + meta + "}", error("null", -32600, "Invalid Request")},
      {R"({"id":{"n":1},"method":"tools/call",)" + meta + "}", error("null", -32600, "Invalid Request")},
      {R"({"id":[15],"method":"no/such","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"1"}}})",
       error("null", -32600, "Invalid Request")},
      {R"({"id":1e400,"method":"tools/list",)" + meta + "}", error("null", -32600, "Invalid Request")},
      {R"({"id":16.0,"method":"tools/list",)" + meta + "}", statelessResult("16.0", R"("tools":[])", true)},
      {R"({"id":"","method":"tools/list",)" + meta + "}", statelessResult(R"("")", R"("tools":[])", true)},
      // Notifications of this revision get no reply, whatever is wrong with them.
      {R"({"method":"tools/list",)" + meta + "}", ""},
      {R"({"method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"1"}}})", ""},
      {R"({"method":"notifications/initialized",)" + meta + "}", ""},
      {R"({"method":"tools/call","params":{"name":"revozo_ping",)" + statelessMeta() + "}}", ""},
  });
  EXPECT_TRUE(calls.empty()) << "a stateless notification or invalid request reached the tool call";

  send(R"({"id":20,"method":"tools/call","params":{"name":"revozo_ping",)" + statelessMeta() + "}}");
  send(R"({"id":21,"method":"tools/call","params":{"name":"revozo_ping","_meta":{"progressToken":"t"}}})");
  ASSERT_EQ(calls.size(), 1u);
  calls[0].reply.sendResult(R"("n":20)");
  ASSERT_EQ(calls.size(), 2u);
  calls[1].reply.sendResult(R"("n":21)");
  const auto lines = output.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(JsonTextEquals(lines[lines.size() - 2], statelessResult("20", R"("n":20)", false)));
  EXPECT_TRUE(JsonTextEquals(lines.back(), R"({"jsonrpc":"2.0","id":21,"result":{"n":21}})"));
}

// A cancellation acts when it arrives, not in its turn: it stops the request in progress it
// names, or drops one still queued; anything else is ignored, and nothing is written for it.
TEST_F(ProcessorTest, CancellationActsOnArrival) {
  struct Scenario {
    const char* name;
    std::vector<std::string> lines;  // sent in order while call 1 is in progress
    bool cancelled;                  // whether call 1 reads as cancelled, and its stop signal was stopped
    std::vector<MessageId> later;    // ids of the calls taken after call 1, in order (none: no id)
  } scenarios[] = {
      {"in progress", {R"({"method":"notifications/cancelled","params":{"requestId":1,"reason":"user"}})"}, true, {}},
      {"in progress, named in a stateless notification",
       {R"({"method":"notifications/cancelled","params":{"requestId":1,"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})"},
       true, {}},
      {"twice", {R"({"method":"notifications/cancelled","params":{"requestId":1}})",
                 R"({"method":"notifications/cancelled","params":{"requestId":1}})"}, true, {}},
      {"the id as a string", {R"({"method":"notifications/cancelled","params":{"requestId":"1"}})"}, false, {}},
      {"the id as a fraction", {R"({"method":"notifications/cancelled","params":{"requestId":1.0}})"}, true, {}},
      {"the id with an exponent", {R"({"method":"notifications/cancelled","params":{"requestId":0.1e1}})"}, true, {}},
      {"queued, named by value",
       {R"({"id":100,"method":"tools/call"})", R"({"id":0,"method":"tools/call"})", R"({"id":2.5,"method":"tools/call"})",
        R"({"id":9007199254740993,"method":"tools/call"})", R"({"id":18446744073709551615,"method":"tools/call"})",
        R"({"method":"notifications/cancelled","params":{"requestId":1e2}})",
        R"({"method":"notifications/cancelled","params":{"requestId":-0}})",
        R"({"method":"notifications/cancelled","params":{"requestId":-0.0}})",
        R"({"method":"notifications/cancelled","params":{"requestId":2.50}})",
        // The nearest double is 9007199254740992 and 2^64: neither names these two.
        R"({"method":"notifications/cancelled","params":{"requestId":9007199254740993.0}})",
        R"({"method":"notifications/cancelled","params":{"requestId":18446744073709551615.0}})"},
       false, {9007199254740993ll, 18446744073709551615ull}},
      {"queued, named by characters or not at all",
       {R"({"id":"2","method":"tools/call"})", R"({"id":2,"method":"tools/call"})", R"({"id":null,"method":"tools/call"})",
        R"({"id":{"n":1},"method":"tools/call"})", R"({"id":true,"method":"tools/call"})",
        R"({"method":"notifications/cancelled","params":{"requestId":"2.0"}})",
        R"({"method":"notifications/cancelled","params":{"requestId":"2"}})",
        R"({"method":"notifications/cancelled","params":{"requestId":null}})",
        R"({"method":"notifications/cancelled","params":{"requestId":{"n":1}}})",
        R"({"method":"notifications/cancelled","params":{"requestId":true}})"},
       false, {2, nullptr, json::object{{"n", 1}}, true}},
      {"an id never seen", {R"({"method":"notifications/cancelled","params":{"requestId":99}})"}, false, {}},
      {"malformed", {R"({"method":"notifications/cancelled"})", R"({"method":"notifications/cancelled","params":[1]})",
                     R"({"method":"notifications/cancelled","params":{"id":1}})"}, false, {}},
      {"queued", {R"({"id":2,"method":"tools/call"})", R"({"id":3,"method":"tools/call"})",
                  R"({"method":"notifications/cancelled","params":{"requestId":2}})"}, false, {3}},
      {"queued twice under one id: the oldest goes",
       {R"({"id":2,"method":"tools/call","params":{"n":"first"}})", R"({"id":2,"method":"tools/call","params":{"n":"second"}})",
        R"({"method":"notifications/cancelled","params":{"requestId":2}})"}, false, {2}},
      {"queued notification of a call cannot be named",
       {R"({"method":"tools/call"})", R"({"method":"notifications/cancelled","params":{"requestId":null}})"}, false,
       {std::nullopt}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    calls.clear();
    const auto before = output.lines().size();
    send(R"({"id":1,"method":"tools/call"})");
    ASSERT_EQ(calls.size(), 1u);
    for (const std::string& line : s.lines) send(line);
    EXPECT_EQ(calls[0].stop->stopped(), s.cancelled);
    EXPECT_EQ(calls[0].reply.cancelled(), s.cancelled);
    // Call 1 goes on until its handler ends it: what comes after it waits.
    send(R"({"id":"after","method":"ping"})");
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(output.lines().size(), before);

    // Each call is answered as if its outcome came; a cancelled one stays unanswered all the same.
    calls[0].reply.sendResult("");
    std::size_t answered = s.cancelled ? 0 : 1;
    for (std::size_t i = 0; i < s.later.size(); ++i) {
      ASSERT_EQ(calls.size(), i + 2);
      EXPECT_EQ(calls[i + 1].id, s.later[i]);
      EXPECT_FALSE(calls[i + 1].reply.cancelled());
      if (s.later[i] == MessageId(2) && calls[i + 1].message.contains("params")) {
        EXPECT_EQ(calls[i + 1].message.at("params").at("n"), json::value("second"));
      }
      calls[i + 1].reply.sendResult("");
      ++answered;
    }
    EXPECT_EQ(calls.size(), s.later.size() + 1);
    const auto lines = output.lines();
    ASSERT_EQ(lines.size(), before + answered + 1) << "a cancellation was answered, or a cancelled call";
    EXPECT_TRUE(JsonTextEquals(lines.back(), R"({"jsonrpc":"2.0","id":"after","result":{}})"));
  }
  EXPECT_TRUE(output.diagnostics().empty());
}

// Requests answered at once are beyond cancelling, and "initialize" is never cancelled; a queued
// request of any other method is dropped unanswered.
TEST_F(ProcessorTest, CancellationOfAnsweredOrQueuedRequests) {
  send(R"({"id":1,"method":"tools/list"})");
  send(R"({"method":"notifications/cancelled","params":{"requestId":1}})");
  send(R"({"id":2,"method":"tools/call"})");  // held, so the next ones wait in the queue
  send(R"({"id":3,"method":"tools/list"})");
  send(R"({"id":4,"method":"initialize"})");
  send(R"({"id":5,"method":"ping"})");
  for (const int id : {3, 4, 5}) {
    send(R"({"method":"notifications/cancelled","params":{"requestId":)" + std::to_string(id) + "}}");
  }
  ASSERT_EQ(calls.size(), 1u);
  calls[0].reply.sendResult("");
  const auto lines = output.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(parse(lines[0]).at("id"), json::value(1));
  EXPECT_EQ(parse(lines[1]).at("id"), json::value(2));
  EXPECT_EQ(parse(lines[2]).at("id"), json::value(4));
  EXPECT_NE(lines[2].find("protocolVersion"), std::string::npos);
  EXPECT_TRUE(output.diagnostics().empty());
}

TEST_F(ProcessorTest, ToolCallHoldsLaterMessagesUntilFinished) {
  send(R"({"id":1,"method":"tools/call","params":{"name":"revozo_ping"}})");
  send(R"({"method":"tools/call"})");
  send(R"({"id":3,"method":"initialize"})");
  processor->finishInput();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(output.lines().empty());
  EXPECT_TRUE(calls[0].id && *calls[0].id == json::value(1));

  calls[0].reply.sendResult("");
  ASSERT_EQ(calls.size(), 2u);  // the notification's call is forwarded too, without an id
  EXPECT_FALSE(calls[1].id);
  ASSERT_EQ(output.lines().size(), 1u);
  EXPECT_EQ(exits, 0);

  calls[1].reply.finish();
  ASSERT_EQ(output.lines().size(), 2u);
  EXPECT_NE(output.lines()[1].find(R"("id":3)"), std::string::npos);
  EXPECT_EQ(exits, 1);  // input was closed and nothing is left
}

TEST_F(ProcessorTest, ExitsOnlyWhenIdleAfterEndOfInput) {
  processor->finishInput();
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(output.lines().empty());
}

TEST_F(ProcessorTest, LongBacklogDrainsInOrderWithoutRecursion) {
  send(R"({"method":"tools/call","params":{"name":"revozo_ping"}})");
  constexpr int kBacklog = 20000;
  for (int i = 1; i <= kBacklog; ++i) send(R"({"id":)" + std::to_string(i) + R"(,"method":"x"})");
  processor->finishInput();
  ASSERT_EQ(calls.size(), 1u);
  // The backlog is answered within this one call; a recursive drain would need 20,000 frames.
  calls[0].reply.finish();
  const auto lines = output.lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kBacklog));
  for (int i = 0; i < kBacklog; i += 4999) {
    EXPECT_NE(lines[i].find(R"("id":)" + std::to_string(i + 1) + ","), std::string::npos) << lines[i];
  }
  EXPECT_EQ(exits, 1);
}

// Whichever way a handler ends without replying, its request is answered once, with the
// internal error, and the next message is taken; a request that was answered, or has no id, gets
// nothing more.
TEST(PendingReply, EveryRequestIsAnsweredOnceWhateverBecomesOfItsHandler) {
  CapturingOutput output;
  UniqueFunction<void()> onItsWay;  // stands in for a completion that never runs
  std::vector<Method> methods;
  auto method = [&methods](const char* name, std::function<void(PendingReply&)> handle) {
    methods.push_back(Method{name, [handle](const json::object&, PendingReply& reply) { handle(reply); }, true, false, true});
  };
  method("finishes", [](PendingReply& reply) { reply.finish(); });
  method("drops", [](PendingReply&) {});
  method("runs out of memory", [](PendingReply&) { throw std::bad_alloc(); });
  method("is replaced", [](PendingReply& reply) {
    PendingReply kept = std::move(reply);
    kept = PendingReply();
  });
  method("hands it on", [&](PendingReply& reply) { onItsWay = [kept = std::move(reply)] {}; });
  method("answers, then runs out of memory", [](PendingReply& reply) {
    if (reply.id()) reply.sendResult("");
    throw std::bad_alloc();
  });
  auto processor = std::make_shared<MCPMessageProcessor>(output, std::move(methods), [] {});

  const std::string ended = R"({"code":-32603,"message":"Internal error: the request ended without a reply"})";
  const std::string noMemory = R"({"code":-32603,"message":"Internal error: not enough memory"})";
  struct Case {
    std::string method;
    std::string reply;  // the "result" or "error" member written for id 1
    bool diagnostic;    // "could not encode JSON: not enough memory"
  } cases[] = {
      {"finishes", R"("error":)" + ended, false},
      {"drops", R"("error":)" + ended, false},
      {"runs out of memory", R"("error":)" + noMemory, true},
      {"is replaced", R"("error":)" + ended, false},
      {"hands it on", R"("error":)" + ended, false},
      {"answers, then runs out of memory", R"("result":{})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const auto linesBefore = output.lines().size();
    const auto diagnosticsBefore = output.diagnostics().size();
    processor->enqueueMessage(parseObject(R"({"id":1,"method":")" + c.method + R"("})"));
    processor->enqueueMessage(parseObject(R"({"method":")" + c.method + R"("})"));  // no id: nothing owed
    processor->enqueueMessage(parseObject(R"({"id":2,"method":"x"})"));
    if (onItsWay) {
      EXPECT_EQ(output.lines().size(), linesBefore) << "answered while its completion was still on its way";
      // Dropped unrun: the request's completion, then the notification's, which its end lets in.
      for (int i = 0; i < 2; ++i) {
        UniqueFunction<void()> dropped = std::move(onItsWay);
      }
      EXPECT_FALSE(onItsWay);
    }
    const auto lines = output.lines();
    ASSERT_EQ(lines.size(), linesBefore + 2);
    EXPECT_TRUE(JsonTextEquals(lines[linesBefore], R"({"jsonrpc":"2.0","id":1,)" + c.reply + "}")) << lines[linesBefore];
    EXPECT_TRUE(JsonTextEquals(lines[linesBefore + 1],
                               R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Unknown method: x"}})"));
    EXPECT_EQ(output.diagnostics().size(), diagnosticsBefore + (c.diagnostic ? 2 : 0));
  }
}

TEST(PendingReply, EndsNothingOnceTheProcessorIsGone) {
  CapturingOutput output;
  PendingReply kept;
  std::vector<Method> methods;
  methods.push_back(Method{"tools/call", [&](const json::object&, PendingReply& reply) { kept = std::move(reply); }});
  auto processor = std::make_shared<MCPMessageProcessor>(output, std::move(methods), [] {});
  processor->enqueueMessage(parseObject(R"({"id":1,"method":"tools/call"})"));
  ASSERT_TRUE(kept);
  processor.reset();
  kept.finish();  // must not touch the destroyed processor
  EXPECT_FALSE(kept);
  EXPECT_TRUE(output.lines().empty());
}

}  // namespace
}  // namespace revozo
