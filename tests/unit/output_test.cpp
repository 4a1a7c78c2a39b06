// Reply lines and their envelopes: a line arrives whole, in order, with one newline, even when
// signals cut the writes short or the descriptor is non-blocking and the host reads late, and
// whether it is written in small pieces or large ones made in advance; the envelope carries the
// id exactly as received.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "protocol/output.hpp"
#include "support/capturing_output.hpp"
#include "support/json_match.hpp"

namespace revozo {
namespace {

using testing::CapturingOutput;
using testing::JsonTextEquals;

void ignoreSignal(int) {}

struct PipeOptions {
  bool interruptWrites = false;  // signals the writer throughout (a handler without restart)
  bool nonBlocking = false;      // the write end is non-blocking, and the reader starts late
};

// Writes from a thread of its own into a pipe and returns what arrived.
std::string writeThroughPipe(const std::function<void(MessageOutput&)>& write, PipeOptions options) {
  struct sigaction action {};
  action.sa_handler = ignoreSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ::sigaction(SIGUSR1, &action, &previous);

  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  if (options.nonBlocking) ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    FileDescriptorOutput output(ends[1], STDERR_FILENO);
    write(output);
    written = true;
    ::close(ends[1]);
  });
  if (options.nonBlocking) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string received;
  char buffer[4096];  // small reads keep the pipe full, so the writer waits often
  for (;;) {
    if (options.interruptWrites && !written) ::pthread_kill(writer.native_handle(), SIGUSR1);
    const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  writer.join();
  ::close(ends[0]);
  ::sigaction(SIGUSR1, &previous, nullptr);
  return received;
}

std::string textOfSize(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i) text += std::to_string(i) + ",";
  text.resize(size);
  return text;
}

TEST(FileDescriptorOutput, WritesEachLineWholeWhateverTheDescriptorDoes) {
  constexpr std::size_t kLarge = std::size_t{5 << 20} + 123;
  struct Body {
    std::size_t bytes;
    std::size_t pieceBytes;  // the whole body as one piece made in advance, when it is large
  } bodies[] = {{0, 1000}, {10, 1000}, {kLarge, 1000}, {kLarge, kLarge}};
  for (PipeOptions options : {PipeOptions{true, false}, PipeOptions{false, true}}) {
    for (const Body& b : bodies) {
      SCOPED_TRACE(::testing::Message() << "interrupted " << options.interruptWrites << ", non-blocking "
                                      << options.nonBlocking << ", " << b.bytes << " bytes in pieces of "
                                      << b.pieceBytes);
      const std::string body = textOfSize(b.bytes);
      const std::string received = writeThroughPipe(
          [&](MessageOutput& output) {
            for (int line = 0; line < 3; ++line) {
              output.writeLine([&](BlockText& text) {
                text.append("{head:");
                for (std::size_t at = 0; at < body.size(); at += b.pieceBytes) {
                  text.append(std::string_view(body).substr(at, b.pieceBytes));
                }
                text.append(":tail}");
              });
            }
          },
          options);
      const std::string line = "{head:" + body + ":tail}\n";
      EXPECT_TRUE(received == line + line + line) << received.size();
    }
  }
}

// A piece at least as large as the buffer leaves whole and uncopied, after what the buffer held
// and before what follows; a smaller one goes through the buffer.
TEST(BlockText, HandsALargePieceThroughWholeInOrder) {
  const std::string exact(16, 'e'), larger(40, 'L'), almost(15, 'a');
  struct Block {
    const char* data;
    std::string text;
  };
  std::vector<Block> blocks;
  char buffer[16];
  BlockText text(buffer, sizeof buffer, [&](std::string_view block) {
    blocks.push_back(Block{block.data(), std::string(block)});
  });
  text.append("head");
  text.append(exact);
  text.append(larger);  // right after another large piece: nothing held in between
  text.append("ab");
  text.append(almost);  // more than the room left: it fills the buffer and goes on in the next
  text.append(larger);
  text.append("tail");
  text.finish();

  ASSERT_EQ(blocks.size(), 7u);
  EXPECT_EQ(blocks[0].text, "head");
  EXPECT_EQ(blocks[1].data, exact.data());
  EXPECT_EQ(blocks[1].text, exact);
  EXPECT_EQ(blocks[2].data, larger.data());
  EXPECT_EQ(blocks[2].text, larger);
  EXPECT_EQ(blocks[3].text, "ab" + almost.substr(1));
  EXPECT_EQ(blocks[4].text, "a");
  EXPECT_EQ(blocks[5].data, larger.data());
  EXPECT_EQ(blocks[5].text, larger);
  EXPECT_EQ(blocks[6].text, "tail");
}

TEST(Envelopes, CarryTheIdAsReceived) {
  struct Case {
    MessageId id;
    const char* idText;
  } cases[] = {
      {json::value("a"), R"("a")"},
      {json::value(7), "7"},
      {json::value(json::object{{"k", json::array{1, "x"}}}), R"({"k":[1,"x"]})"},
      {json::value(nullptr), "null"},
      {std::nullopt, "null"},  // a request without an id that still gets a reply
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.idText);
    CapturingOutput output;
    writeResultResponse(output, c.id, R"({"x":1})");
    writeErrorResponse(output, c.id, -32601, "Unknown method: a\"b\nc");
    ASSERT_EQ(output.lines().size(), 2u);
    EXPECT_TRUE(JsonTextEquals(output.lines()[0],
                               std::string(R"({"jsonrpc":"2.0","id":)") + c.idText + R"(,"result":{"x":1}})"));
    EXPECT_TRUE(JsonTextEquals(output.lines()[1],
                               std::string(R"({"jsonrpc":"2.0","id":)") + c.idText +
                                   R"(,"error":{"code":-32601,"message":"Unknown method: a\"b\nc"}})"));
    EXPECT_TRUE(output.diagnostics().empty());
  }
}

TEST(Envelopes, AnIdThatCannotBeWrittenGivesOnlyTheDiagnostic) {
  CapturingOutput output;
  const MessageId id = json::value(json::array{1.0 / 0.0});
  writeResultResponse(output, id, "{}");
  writeErrorResponse(output, id, -32600, "Invalid Request");
  EXPECT_TRUE(output.lines().empty());
  ASSERT_EQ(output.diagnostics().size(), 2u);
  EXPECT_EQ(output.diagnostics()[0].rfind("revozo-mcp: could not encode JSON: ", 0), 0u);
  EXPECT_EQ(output.diagnostics()[0].back(), '\n');
}

}  // namespace
}  // namespace revozo
