// Dispatch, ordering and shutdown of the message processor, driven in-process.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "protocol/message_processor.hpp"
#include "support/capturing_output.hpp"
#include "support/json_match.hpp"

namespace revozo {
namespace {

using revozo::testing::CapturingOutput;
using revozo::testing::JsonTextEquals;
using revozo::testing::parseObject;

class ProcessorTest : public ::testing::Test {
 protected:
  ProcessorTest() {
    std::vector<Method> methods;
    methods.push_back(initializeMethod(output));
    methods.push_back(Method{"tools/call", [this](const json::object& message, const MessageId& id,
                                                  FinishCurrentMessage finish) {
                               calls.push_back({message, id, std::move(finish)});
                             }});
    methods.push_back(Method{"tools/list", [this](const json::object&, const MessageId& id, FinishCurrentMessage finish) {
                               if (id) writeResultResponse(output, id, R"({"tools":[]})");
                               finish();
                             }});
    processor = std::make_shared<MCPMessageProcessor>(output, std::move(methods), [this] { ++exits; });
  }
  ~ProcessorTest() override {
    for (auto& call : calls) {
      if (call.finish) call.finish();
    }
  }

  void send(std::string_view line) { processor->enqueueMessage(parseObject(line)); }

  struct PendingCall {
    json::object message;
    MessageId id;
    FinishCurrentMessage finish;
  };

  CapturingOutput output;
  std::vector<PendingCall> calls;
  int exits = 0;
  std::shared_ptr<MCPMessageProcessor> processor;
};

TEST_F(ProcessorTest, AnswersEachRequestAsSpecified) {
  const std::string initResult =
      R"("capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"revozo-native-agent","version":"0.2.0"})";
  struct Case {
    const char* request;
    std::string reply;  // empty: no reply
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18",)" + initResult + "}}"},
      {R"({"id":"a","method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
       R"({"jsonrpc":"2.0","id":"a","result":{"protocolVersion":"1999-01-01",)" + initResult + "}}"},
      {R"({"id":2,"method":"initialize","params":[1]})",
       R"({"jsonrpc":"2.0","id":2,"result":{"protocolVersion":"2025-06-18",)" + initResult + "}}"},
      {R"({"id":3,"method":"initialize","params":{"protocolVersion":5}})",
       R"({"jsonrpc":"2.0","id":3,"result":{"protocolVersion":"2025-06-18",)" + initResult + "}}"},
      {R"({"method":"initialize"})",
       R"({"jsonrpc":"2.0","id":null,"result":{"protocolVersion":"2025-06-18",)" + initResult + "}}"},
      {R"({"id":{"x":[1]},"method":"initialize"})",
       R"({"jsonrpc":"2.0","id":{"x":[1]},"result":{"protocolVersion":"2025-06-18",)" + initResult + "}}"},
      {R"({"id":1})", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"id":1,"method":5})", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"id":null,"method":null})", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"method":5})", ""},
      {R"({"id":2,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Unknown method: resources/list"}})"},
      {R"({"id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Unknown method: ping"}})"},
      {R"({"id":8,"method":"Initialize"})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"Unknown method: Initialize"}})"},
      {R"({"method":"resources/list"})", ""},
      {R"({"method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"1.0","method":"tools/list"})", ""},
      {R"({"id":9,"method":"tools/list"})", R"({"jsonrpc":"2.0","id":9,"result":{"tools":[]}})"},
      {R"({"id":10,"method":"tools/list/"})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32601,"message":"Unknown method: tools/list/"}})"},
  };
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
    EXPECT_FALSE(processor->processingMessage());
  }
  EXPECT_TRUE(output.diagnostics().empty());
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(exits, 0);
}

TEST_F(ProcessorTest, ToolCallHoldsLaterMessagesUntilFinished) {
  send(R"({"id":1,"method":"tools/call","params":{"name":"revozo_ping"}})");
  send(R"({"method":"tools/call"})");
  send(R"({"id":3,"method":"initialize"})");
  processor->finishInput();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(output.lines().empty());
  EXPECT_EQ(processor->queuedMessageCount(), 2u);
  EXPECT_TRUE(calls[0].id && *calls[0].id == json::value(1));

  calls[0].finish();
  ASSERT_EQ(calls.size(), 2u);  // the notification's call is forwarded too, without an id
  EXPECT_FALSE(calls[1].id);
  EXPECT_TRUE(output.lines().empty());
  EXPECT_EQ(exits, 0);

  calls[1].finish();
  ASSERT_EQ(output.lines().size(), 1u);
  EXPECT_NE(output.lines()[0].find(R"("id":3)"), std::string::npos);
  EXPECT_EQ(exits, 1);  // input was closed and nothing is left
}

TEST_F(ProcessorTest, ExitsOnlyWhenIdleAfterEndOfInput) {
  processor->finishInput();
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(output.lines().empty());
}

TEST_F(ProcessorTest, LongBacklogDrainsInOrderWithoutRecursion) {
  send(R"({"id":0,"method":"tools/call","params":{"name":"revozo_ping"}})");
  constexpr int kBacklog = 20000;
  for (int i = 1; i <= kBacklog; ++i) send(R"({"id":)" + std::to_string(i) + R"(,"method":"x"})");
  processor->finishInput();
  ASSERT_EQ(calls.size(), 1u);
  // The backlog is answered within this one call; a recursive drain would need 20,000 frames.
  calls[0].finish();
  const auto lines = output.lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kBacklog));
  for (int i = 0; i < kBacklog; i += 4999) {
    EXPECT_NE(lines[i].find(R"("id":)" + std::to_string(i + 1) + ","), std::string::npos) << lines[i];
  }
  EXPECT_EQ(exits, 1);
}

TEST(FinishCurrentMessage, DoesNothingOnceTheProcessorIsGone) {
  CapturingOutput output;
  FinishCurrentMessage kept;
  std::vector<Method> methods;
  methods.push_back(Method{"tools/call", [&](const json::object&, const MessageId&, FinishCurrentMessage finish) {
                             kept = std::move(finish);
                           }});
  auto processor = std::make_shared<MCPMessageProcessor>(output, std::move(methods), [] {});
  processor->enqueueMessage(parseObject(R"({"id":1,"method":"tools/call"})"));
  ASSERT_TRUE(kept);
  processor.reset();
  kept();  // must not touch the destroyed processor
  EXPECT_FALSE(kept);
}

}  // namespace
}  // namespace revozo
