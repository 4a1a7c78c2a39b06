// What the server's parts do when memory runs out, with every allocation of a megabyte or more
// refused while a test says so: a line that cannot be held or read is one diagnostic, a reply
// that cannot be built is the encoding diagnostic, a call that cannot be made or whose reply
// cannot be held is a tool result with "isError" true, and the next message is answered.
// Nothing is thrown out of any of them.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/agent_call.hpp"
#include "bridge/tool_call.hpp"
#include "main/input_reader.hpp"
#include "main/message_hand_over.hpp"
#include "main/server.hpp"
#include "platform/curl_library.hpp"
#include "platform/descriptor_io.hpp"
#include "platform/json_writer.hpp"
#include "platform/serial_queue.hpp"
#include "protocol/message_processor.hpp"
#include "support/agent_reply_processor.hpp"
#include "support/capturing_output.hpp"
#include "support/failing_allocator.hpp"
#include "support/input_pipe.hpp"
#include "support/json_match.hpp"
#include "support/test_lines.hpp"
#include "support/transport_fixture.hpp"

namespace revozo {
namespace {

using namespace std::chrono_literals;
using testing::AllowedAllocations;
using testing::CapturingOutput;
using testing::loopbackListener;
using testing::unixListener;
using testing::parseObject;
using testing::RefusedAllocations;
using testing::ToolResult;
using testing::toolResultOf;

constexpr std::size_t kRefusedFrom = 1 << 20;
const std::string kBig(2 << 20, 'x');  // its copies need more than kRefusedFrom bytes

constexpr const char* kLineOutOfMemory = "revozo-mcp: invalid JSON-RPC request: not enough memory\n";
constexpr const char* kReplyOutOfMemory = "revozo-mcp: could not encode JSON: not enough memory\n";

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
  ReadResult result;
  CapturingOutput diagnostics;
  {
    RefusedAllocations refusing(kRefusedFrom);
    testing::readInputFrom(
        input, [&](json::object message) { result.messages.push_back(compact(message)); }, [&] { ++result.ends; },
        diagnostics);
    result.refused = refusing.refused();
  }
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

// A line that is held but cannot be read into a value is an unparsable line too. Refusing begins
// once the line is held, when the reader makes room to hand it on.
TEST(OutOfMemory, ALineThatCannotBeParsedIsOneDiagnostic) {
  const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"big":")" + kBig + "\"}}\n";
  CapturingOutput diagnostics;
  std::vector<json::object> messages;
  std::optional<RefusedAllocations> refusing;
  std::size_t refused = 0;
  testing::readInputFrom(
      line, [&](json::object message) { messages.push_back(std::move(message)); },
      [&] {
        refused = refusing ? refusing->refused() : 0;
        refusing.reset();
      },
      diagnostics, [&] { refusing.emplace(kRefusedFrom); });
  EXPECT_GT(refused, 0u);
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(diagnostics.diagnostics(), std::vector<std::string>{kLineOutOfMemory});
}

// Each line's turn on the message queue is taken before the line is read into a message: a line
// with no room to hand it on is dropped like one that cannot be held, before its id is read, and
// the lines after it are read.
TEST(OutOfMemory, ALineWithNoRoomToHandItOnIsDroppedBeforeItsIdIsRead) {
  std::vector<std::string> messages;
  CapturingOutput diagnostics;
  int ends = 0;
  int asked = 0;
  testing::readInputFrom(
      "{\"id\":1}\n{\"id\":2}\n{\"id\":3}", [&](json::object message) { messages.push_back(compact(message)); },
      [&] { ++ends; }, diagnostics,
      [&] {
        if (++asked == 2) throw std::bad_alloc();
      });
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(messages, (std::vector<std::string>{R"({"id":1})", R"({"id":3})"}));
  EXPECT_EQ(diagnostics.diagnostics(), std::vector<std::string>{kLineOutOfMemory});
  EXPECT_EQ(ends, 1);
}

// A message handed on and the end of input reach the queue in memory taken before them: with every
// allocation refused they still arrive, in order, and handing them on asks for nothing.
TEST(OutOfMemory, MessagesAndTheEndOfInputReachTheQueueInMemoryTakenBeforeThem) {
  SerialQueue queue;
  std::vector<std::string> arrived;
  {
    MessageHandOver handOver(
        queue, [&](json::object message) { arrived.push_back(compact(message)); },
        [&] {
          arrived.push_back("end");
          queue.stop();
        });
    json::object first = parseObject(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    json::object second = parseObject(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    ASSERT_NO_THROW(handOver.makeRoom());
    RefusedAllocations refusing(1);
    handOver.handOn(std::move(first));
    EXPECT_EQ(refusing.refused(), 0u);
    // No room left and none to be made: the reader is told before it reads the next line.
    EXPECT_THROW(handOver.makeRoom(), std::bad_alloc);
    EXPECT_THROW(handOver.handOn(std::move(second)), std::bad_alloc);
    const std::size_t refusedMakingRoom = refusing.refused();
    EXPECT_GT(refusedMakingRoom, 0u);
    handOver.end();
    EXPECT_EQ(refusing.refused(), refusedMakingRoom);
  }
  queue.run();
  EXPECT_EQ(arrived, (std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "end"}));
}

// ---- Replies and tool calls --------------------------------------------------------------------

// Keeps every line with each run of the filler of kBig shortened to "x…", so that a line that
// carries it whole needs no large allocation to be kept.
class ShortenedOutput final : public MessageOutput {
 public:
  void writeLine(const WriteText& writeText) override {
    std::string line;
    char buffer[4096];
    BlockText text(buffer, sizeof buffer, [&line](std::string_view block) {
      for (const char c : block) {
        if (c == 'x' && line.size() >= 2 && line.compare(line.size() - 2, 2, "xx") == 0) continue;
        line.push_back(c);
      }
    });
    writeText(text);
    text.finish();
    lines_.push_back(std::move(line));
  }
  void writeDiagnostic(std::string_view line) override { diagnostics_.emplace_back(line); }
  const std::vector<std::string>& lines() const { return lines_; }
  const std::vector<std::string>& diagnostics() const { return diagnostics_; }

 private:
  std::vector<std::string> lines_;
  std::vector<std::string> diagnostics_;
};

// The processor and tool-call forwarding with the transports replaced by a recorder whose every
// call the agent answers as soon as the message that made it has been handled.
class OutOfMemoryProcessing : public ::testing::Test {
 protected:
  OutOfMemoryProcessing() {
    ::unsetenv("REVOZO_AGENT_SOCKET");
    processor = std::make_shared<MCPMessageProcessor>(output, serverMethods(context), [] {});
  }

  StartAgentCall answering() {
    return [this](AgentEndpoint, json::object, TransportCompletion& completion) {
      ++calls;
      started = std::move(completion);
      return std::make_shared<StopSignal>();
    };
  }

  // Hands the message to the processor, then the outcome to the call it made, if any.
  void send(json::object message) {
    processor->enqueueMessage(std::move(message));
    if (TransportCompletion completion = std::move(started)) {
      completion(AgentOutcome{R"({"ok":true})", std::nullopt, false});
    }
  }

  // The message, parsed before anything is refused, handled while large allocations are.
  std::size_t handleRefusing(const std::string& line) {
    json::object message = parseObject(line);
    RefusedAllocations refusing(kRefusedFrom);
    send(std::move(message));
    return refusing.refused();
  }

  ShortenedOutput output;
  int calls = 0;
  TransportCompletion started;  // the call made and not yet answered
  ToolCallContext context{answering()};
  std::shared_ptr<MCPMessageProcessor> processor;
};

// A reply that cannot be built for lack of memory is the encoding diagnostic and, for its id, the
// internal error; the next message is answered. A large id is no obstacle to a reply: it is written
// straight from the request into the line.
TEST_F(OutOfMemoryProcessing, AReplyThatCannotBeBuiltIsTheInternalError) {
  const std::string bigText = "\"" + kBig + "\"";
  const std::string noMemory = R"("error":{"code":-32603,"message":"Internal error: not enough memory"})";
  const std::string bigId = R"("xx")";
  struct Case {
    std::string request;
    std::string reply;  // what follows "id":ID, in the reply line
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":)" + bigText + "}", noMemory},
      {R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":)" +
           bigText + "}}}",
       noMemory},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)" + bigText + "}}", noMemory},
      {R"({"jsonrpc":"2.0","id":)" + bigText + R"(,"method":"nothing/here"})",
       R"("error":{"code":-32601,"message":"Unknown method: nothing/here"})"},
      {R"({"jsonrpc":"2.0","id":)" + bigText + "}", R"("error":{"code":-32600,"message":"Invalid Request"})"},
      {R"({"jsonrpc":"2.0","id":)" + bigText + R"(,"method":"tools/call","params":{"name":"revozo_ping"}})",
       R"("result":{"content":[{"type":"text","text":"{\n  \"ok\": true\n}"}],"isError":false})"},
  };
  int id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 80));
    const std::size_t linesBefore = output.lines().size();
    const std::size_t diagnosticsBefore = output.diagnostics().size();
    const bool fails = c.reply == noMemory;
    const std::size_t refused = handleRefusing(c.request);
    if (fails) {
      EXPECT_GT(refused, 0u);
    }
    ASSERT_EQ(output.lines().size(), linesBefore + 1);
    EXPECT_EQ(output.lines().back(), R"({"jsonrpc":"2.0","id":)" + std::string(fails ? "1" : bigId) + "," + c.reply + "}");
    const auto& diagnostics = output.diagnostics();
    ASSERT_EQ(diagnostics.size(), diagnosticsBefore + (fails ? 1 : 0));
    if (fails) {
      EXPECT_EQ(diagnostics.back(), kReplyOutOfMemory);
    }
    // The next message is taken, and answered, at once.
    processor->enqueueMessage(parseObject(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":"initialize"})"));
    ASSERT_EQ(output.lines().size(), linesBefore + 2);
    EXPECT_NE(output.lines().back().find("\"id\":" + std::to_string(id)), std::string::npos);
  }
}

// A request whose id no line can carry gets one diagnostic, the id's, when its reply cannot be
// built either: nothing is said of a reply that could never have been sent.
TEST_F(OutOfMemoryProcessing, ARequestWhoseIdCannotBeWrittenIsOneDiagnosticWithoutMemory) {
  EXPECT_GT(handleRefusing(R"({"jsonrpc":"2.0","id":1e4001,"method":")" + kBig + "\"}"), 0u);
  EXPECT_TRUE(output.lines().empty());
  ASSERT_EQ(output.diagnostics().size(), 1u);
  EXPECT_EQ(output.diagnostics()[0].rfind("revozo-mcp: could not encode JSON: ", 0), 0u) << output.diagnostics()[0];
  EXPECT_NE(output.diagnostics()[0], kReplyOutOfMemory);
  processor->enqueueMessage(parseObject(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"));
  EXPECT_EQ(output.lines(), std::vector<std::string>{R"({"jsonrpc":"2.0","id":2,"result":{}})"});
}

// A call whose agent request cannot be built never reaches a transport: its tool result says
// why, with "isError" true, and the next call goes through.
TEST_F(OutOfMemoryProcessing, ACallThatCannotBeMadeIsAnErrorResult) {
  EXPECT_GT(handleRefusing(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"revozo_ping",)"
                           R"("arguments":{"text":")" + kBig + "\"}}}"),
            0u);
  EXPECT_EQ(calls, 0);
  ASSERT_EQ(output.lines().size(), 1u);
  EXPECT_EQ(toolResultOf(output.lines()[0], json::value(1)), (ToolResult{"Cannot allocate memory", true}));
  EXPECT_TRUE(output.diagnostics().empty());

  send(parseObject(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"revozo_ping"}})"));
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(output.lines().size(), 2u);
  EXPECT_NE(output.lines()[1].find(R"("isError":false)"), std::string::npos) << output.lines()[1];
}

// The product's output, while large allocations are refused. A reply of any size is written:
// the line leaves through a buffer made at start-up, straight from the agent's text. A reply
// that has to go through the value model (it repeats a key) and cannot, for lack of memory,
// fails its call with a whole line of its own; nothing of it is left half-written.
TEST(OutOfMemory, AgentRepliesAreWrittenWholeOrFailTheirCall) {
  int out[2], err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  FileDescriptorOutput output(out[1], err[1]);
  const std::string large = R"({"ok":true,"text":")" + kBig + "\"}";
  const std::string repeatedKey = R"({"ok":true,"ok":true,"text":")" + kBig + "\"}";
  std::size_t refused = 0;
  std::vector<Method> methods;
  int call = 0;
  methods.push_back(Method{"tools/call", [&](const json::object&, PendingReply& pending) {
                             ++call;
                             std::optional<std::string> reply = call == 1 ? large : call == 2 ? repeatedKey : R"({"ok":true})";
                             RefusedAllocations refusing(kRefusedFrom);
                             finishToolCall(std::move(pending), std::move(reply), std::nullopt);
                             refused += refusing.refused();
                           }});
  auto processor = std::make_shared<MCPMessageProcessor>(output, std::move(methods), [] {});
  // Refusing is process-wide: what this thread reads needs its room before the calls begin.
  std::string written;
  written.reserve(16 << 20);
  std::thread reader([&] {
    for (int id = 1; id <= 3; ++id) {
      processor->enqueueMessage(parseObject(R"({"method":"tools/call","id":)" + std::to_string(id) + "}"));
    }
    ::close(out[1]);
    ::close(err[1]);
  });
  auto drain = [](int fd, std::string& text) {
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
  };
  drain(out[0], written);
  reader.join();
  const std::vector<std::string> lines = testing::splitLines(written);
  std::string diagnostics;
  EXPECT_GT(refused, 0u);
  drain(err[0], diagnostics);
  EXPECT_EQ(diagnostics, "");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(toolResultOf(lines[0], json::value(1)),
            (ToolResult{"{\n  \"ok\": true,\n  \"text\": \"" + kBig + "\"\n}", false}));
  EXPECT_EQ(toolResultOf(lines[1], json::value(2)), (ToolResult{"Cannot allocate memory", true}));
  EXPECT_EQ(toolResultOf(lines[2], json::value(3)), (ToolResult{"{\n  \"ok\": true\n}", false}));
}

// Writes each line into memory made in advance, refusing every allocation from the moment the
// line begins until it has left.
class LineRefusingOutput final : public MessageOutput {
 public:
  LineRefusingOutput() { text_.reserve(64 << 20); }

  void writeLine(const WriteText& writeText) override {
    char buffer[4096];
    BlockText line(buffer, sizeof buffer, [this](std::string_view block) { text_.append(block); });
    RefusedAllocations refusing(1);
    writeText(line);
    line.push_back('\n');
    line.finish();
    refused_ += refusing.refused();
  }
  void writeDiagnostic(std::string_view line) override { text_.append(line); }

  const std::string& text() const { return text_; }
  std::size_t refused() const { return refused_; }

 private:
  std::string text_;
  std::size_t refused_ = 0;
};

// Once a tool result's line has begun, writing the agent's reply into it needs no memory at all,
// whatever the reply's shape: it was checked and made ready before.
TEST(OutOfMemory, WritingALineThatHasBegunAllocatesNothing) {
  std::string deep;
  for (std::size_t i = 1; i < kMaxJsonDepth; ++i) deep += i % 2 ? R"({"a":)" : "[";
  deep += "1.5";
  for (std::size_t i = kMaxJsonDepth - 1; i >= 1; --i) deep += i % 2 ? "}" : "]";
  deep = "[" + deep + "]";
  std::string wide = R"({"ok":true)";
  for (int i = 0; i < 50'000; ++i) wide += ",\"k" + std::to_string(i) + "\":" + std::to_string(i * 7 - 3);
  wide += "}";
  std::string large = R"({"ok":true,"records":[)";
  for (int i = 0; i < 40'000; ++i) {
    if (i > 0) large += ",";
    large += R"({"id":)" + std::to_string(i) + R"(,"name":"tresk )" + std::to_string(i) +
             R"(","x":0.25,"visible":true,"tags":["a\"b","c\\d\n"],"none":null})";
  }
  large += "]}";
  // Keys with escapes, one of them far longer than the reader's own buffer, so it comes in pieces.
  const std::string escapedKey = R"({"\u00e9t\u00e9\n\"":1,")" + std::string(20'000, 'k') + R"(\t":{"\/":"\u0000"}})";
  const std::string repeatedKey = R"({"ok":false,"a":1,"ok":true,"a":[2]})";

  for (const std::string* reply : std::initializer_list<const std::string*>{&deep, &wide, &large, &escapedKey, &repeatedKey}) {
    SCOPED_TRACE(reply->substr(0, 60));
    JsonError error;
    const std::optional<json::value> value = parseJsonContainer(*reply, &error);
    ASSERT_TRUE(value) << error.description;
    std::string expected;
    ASSERT_TRUE(appendPrettyJsonEscaped(*value, expected, nullptr));

    LineRefusingOutput output;
    std::vector<Method> methods;
    methods.push_back(Method{"tools/call", [&](const json::object&, PendingReply& pending) {
                               finishToolCall(std::move(pending), *reply, std::nullopt);
                             }});
    auto processor = std::make_shared<MCPMessageProcessor>(output, std::move(methods), [] {});
    processor->enqueueMessage(parseObject(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})"));
    EXPECT_EQ(output.refused(), 0u);
    const std::string line = R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":")" + expected +
                             R"("}],"isError":false}})" + "\n";
    EXPECT_TRUE(output.text() == line) << output.text().substr(0, 300);
  }
}

// ---- The transports ----------------------------------------------------------------------------

// A stand-in agent whose whole answer is made before anything is refused, so that it allocates
// nothing large while it serves: it reads what arrives for a moment, sends `answer` and closes.
testing::StandInPeer::Serve answerPrepared(const std::string& answer) {
  return [&answer](int fd) {
    char buffer[4096];
    pollfd entry{fd, POLLIN, 0};
    while (::poll(&entry, 1, 200) > 0 && ::read(fd, buffer, sizeof buffer) > 0) {
    }
    testing::StandInPeer::sendAll(fd, answer);
  };
}

struct Delivery {
  bool replied = false;
  std::string errorText;
};

// Runs `call` on a message queue of its own and waits for the one delivery.
Delivery deliveredWhileRefusing(const std::function<void(TransportCompletion, SerialQueue&)>& call,
                                std::size_t* refused) {
  SerialQueue queue;
  std::thread runner([&] { queue.run(); });
  std::promise<Delivery> delivered;
  {
    RefusedAllocations refusing(kRefusedFrom);
    queue.post([&] {
      call(
          [&](AgentOutcome outcome) {
            delivered.set_value(
                Delivery{outcome.reply.has_value(), std::string(outcome.error ? outcome.error->text() : "")});
          },
          queue);
    });
    auto future = delivered.get_future();
    const bool arrived = future.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(arrived) << "no delivery";
    *refused = refusing.refused();
    queue.stop();
    runner.join();
    return arrived ? future.get() : Delivery{};
  }
}

// A reply that cannot be held fails the call over either transport; it is never shown as if it
// were the agent's answer.
TEST(OutOfMemory, AReplyThatCannotBeHeldFailsTheCall) {
  curlLibrary();  // loaded before anything is refused
  const std::string large = R"({"ok":true,"text":")" + std::string(4 << 20, 'x') + "\"}";
  const json::object ping{{"command", "ping"}, {"arguments", json::object{}}};
  char folder[] = "/tmp/revozo-oom-XXXXXX";
  ASSERT_TRUE(::mkdtemp(folder));
  const std::string path = std::string(folder) + "/agent.sock";

  struct Case {
    std::string name;
    bool http;
    const std::string& body;
    std::string error;  // "" : the HTTP client's text for the port
  } cases[] = {
      {"HTTP, too large to hold", true, large, ""},
      {"socket, too large to hold", false, large, "Cannot allocate memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int port = 0;
    const int listener = c.http ? loopbackListener(&port) : unixListener(path);
    const std::string answer = c.http ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.body.size()) +
                                            "\r\nConnection: close\r\n\r\n" + c.body
                                      : testing::socketFrame(c.body);
    testing::StandInPeer agent(listener, answerPrepared(answer));
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/agent";
    std::size_t refused = 0;
    const Delivery delivery = deliveredWhileRefusing(
        [&](TransportCompletion completion, SerialQueue& queue) {
          const AgentEndpoint endpoint{c.http ? AgentEndpoint::Transport::http : AgentEndpoint::Transport::socket,
                                       c.http ? url : path};
          startAgentCall(endpoint, ping, completion, queue, AgentLimits{5s, 10s});
        },
        &refused);
    ::unlink(path.c_str());
    EXPECT_GT(refused, 0u);
    EXPECT_FALSE(delivery.replied);
    EXPECT_EQ(delivery.errorText, c.error.empty() ? "Not enough memory for the reply from 127.0.0.1 port " +
                                                        std::to_string(port) + "."
                                                  : c.error);
  }
  ::rmdir(folder);
}

// ---- Ending a request --------------------------------------------------------------------------

// Reply lines written as the server writes them, with nothing allocated, into a pipe that the test
// reads back once they are all written (they must fit the pipe's buffer).
struct PipedOutput {
  PipedOutput() { EXPECT_TRUE(piped); }
  ~PipedOutput() {
    ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  std::string closeAndRead() {
    ::close(std::exchange(fds[1], -1));
    std::string written;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) written.append(buffer, static_cast<std::size_t>(n));
    return written;
  }

  int fds[2] = {-1, -1};
  bool piped = ::pipe(fds) == 0;
  FileDescriptorOutput output{fds[1], STDERR_FILENO};
};

// The internal error needs no memory: a request whose reply is dropped while every allocation is
// refused is still answered, its id (an object here) written straight into the line.
TEST(OutOfMemory, TheInternalErrorNeedsNoMemory) {
  PipedOutput piped;
  PendingReply kept;
  std::vector<Method> methods;
  methods.push_back(Method{"tools/call", [&](const json::object&, PendingReply& reply) { kept = std::move(reply); }});
  auto processor = std::make_shared<MCPMessageProcessor>(piped.output, std::move(methods), [] {});
  processor->enqueueMessage(parseObject(R"({"jsonrpc":"2.0","id":{"k":["a string",2.5,null]},"method":"tools/call"})"));
  ASSERT_TRUE(kept);
  std::size_t asked = 0;
  {
    RefusedAllocations refusing(1);
    kept.finish();
    asked = refusing.refused();
  }
  EXPECT_EQ(asked, 0u) << "allocations were asked for";
  // The next message is taken at once.
  processor->enqueueMessage(parseObject(R"({"jsonrpc":"2.0","id":2,"method":"next"})"));
  EXPECT_EQ(piped.closeAndRead(), R"({"jsonrpc":"2.0","id":{"k":["a string",2.5,null]},"error":{"code":-32603,)"
                                  R"("message":"Internal error: the request ended without a reply"}})"
                                  "\n"
                                  R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Unknown method: next"}})"
                                  "\n");
}

// A call's outcome crosses back to the message queue in memory taken before the call began: with
// every allocation on the I/O lane refused, the completion still runs on the queue, once.
TEST(OutOfMemory, ACallsOutcomeReachesTheQueueWithNoMemoryOnTheLane) {
  AllowedAllocations allowedHere;
  SerialQueue queue;
  std::thread runner([&] {
    AllowedAllocations allowed;
    queue.run();
  });
  const AgentEndpoint nowhere{AgentEndpoint::Transport::socket, "/nonexistent/revozo-agent.sock"};
  const json::object ping{{"command", "ping"}, {"arguments", json::object{}}};
  // The first call starts the lane while there is memory to spare.
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "no memory on the lane" : "memory to spare");
    std::promise<std::string> delivered;
    std::future<std::string> future = delivered.get_future();
    std::atomic<int> completions{0};
    std::optional<RefusedAllocations> refusing;
    if (refuse) refusing.emplace(1);
    queue.post([&] {
      TransportCompletion completion = [&](AgentOutcome outcome) {
        if (++completions == 1) delivered.set_value(std::string(outcome.error ? outcome.error->text() : "(no error)"));
      };
      startAgentCall(nowhere, ping, completion, queue);
    });
    const bool arrived = future.wait_for(10s) == std::future_status::ready;
    const std::size_t refused = refusing ? refusing->refused() : 0;
    refusing.reset();
    EXPECT_TRUE(arrived) << "the outcome never reached the queue";
    if (!arrived) break;
    std::this_thread::sleep_for(50ms);  // room for a second delivery, which must not come
    EXPECT_EQ(completions.load(), 1);
    EXPECT_EQ(refused > 0, refuse);
    // Which allocation is refused first differs between C++ libraries: the request's encoding
    // ("not enough memory", the writer's words) or the exchange (ENOMEM).
    const std::string text = future.get();
    if (refuse) {
      EXPECT_TRUE(text == "Cannot allocate memory" || text == "not enough memory") << text;
    } else {
      EXPECT_EQ(text, "Could not communicate with the Revozo agent socket.");
    }
  }
  queue.stop();
  runner.join();
}

// A request the processor has no memory to queue behind the one in progress is answered at once
// with the internal error for lack of memory, rather than dropped; those it could queue are
// answered in their turn. Every id gets exactly one line.
TEST(OutOfMemory, ARequestThatCannotBeQueuedIsAnsweredAtOnce) {
  PipedOutput piped;
  PendingReply held;
  std::vector<Method> methods;
  methods.push_back(Method{"hold", [&](const json::object&, PendingReply& reply) { held = std::move(reply); }});
  methods.push_back(Method{"answer", [](const json::object&, PendingReply& reply) { reply.sendResult(""); }});
  auto processor = std::make_shared<MCPMessageProcessor>(piped.output, std::move(methods), [] {});
  processor->enqueueMessage(parseObject(R"({"jsonrpc":"2.0","id":0,"method":"hold"})"));
  ASSERT_TRUE(held);
  // Enough to need more than one block of the processor's queue in either C++ library.
  constexpr int kQueued = 400;
  std::vector<json::object> requests;
  for (int id = 1; id <= kQueued; ++id) {
    requests.push_back(parseObject(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"answer"})"));
  }
  {
    RefusedAllocations refusing(1);
    for (json::object& request : requests) processor->enqueueMessage(std::move(request));
    EXPECT_GT(refusing.refused(), 0u);
  }
  held.sendResult("");
  const std::string written = piped.closeAndRead();

  std::map<std::int64_t, int> linesPerId;
  int answeredAtOnce = 0;
  for (std::size_t start = 0, end; (end = written.find('\n', start)) != std::string::npos; start = end + 1) {
    const json::object reply = parseObject(written.substr(start, end - start));
    ++linesPerId[reply.at("id").as_int64()];
    if (const json::value* error = reply.if_contains("error")) {
      EXPECT_EQ(compact(error->as_object()), R"({"code":-32603,"message":"Internal error: not enough memory"})");
      ++answeredAtOnce;
    }
  }
  EXPECT_GT(answeredAtOnce, 0);
  ASSERT_EQ(linesPerId.size(), static_cast<std::size_t>(kQueued + 1));
  for (const auto& [id, lines] : linesPerId) EXPECT_EQ(lines, 1) << "id " << id;
}

}  // namespace
}  // namespace revozo
