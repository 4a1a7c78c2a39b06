// Hosts that write before they read. The server's input reader only reads: whatever the host
// does with the replies, every request it writes is taken at once, and the replies then come
// out whole and in order.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/descriptor_io.hpp"
#include "platform/json.hpp"
#include "support/json_match.hpp"
#include "support/server_process.hpp"

extern char** environ;

namespace revozo::testing {
namespace {

using namespace std::chrono_literals;

// The server with plain blocking pipes and nothing reading its output until the test does.
struct RawServer {
  pid_t pid = -1;
  int input = -1;   // the server's standard input
  int output = -1;  // the server's standard output

  RawServer() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>(REVOZO_MCP_BINARY), nullptr};
    if (posix_spawn(&pid, REVOZO_MCP_BINARY, &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input = in[1];
    output = out[0];
  }
  ~RawServer() {
    if (input >= 0) ::close(input);
    if (output >= 0) ::close(output);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST(HostOrder, ThreeThousandRequestsWrittenBeforeAnyReplyIsRead) {
  constexpr int kRequests = 3'000;
  RawServer server;
  ASSERT_GT(server.pid, 0);
  std::string requests;
  for (int i = 1; i <= kRequests; ++i) {
    requests += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tools/list"})" "\n";
  }
  ASSERT_GT(requests.size(), 128u * 1024) << "more than a pipe and the server's first reply can hold";

  // A blocking write of everything, with no reader on the replies: it ends only if the server
  // takes all of its input while its own output is full.
  auto written = std::async(std::launch::async, [&] { return writeFully(server.input, requests); });
  ASSERT_EQ(written.wait_for(10s), std::future_status::ready) << "the server stopped taking input";
  EXPECT_TRUE(written.get());
  ::close(server.input);
  server.input = -1;

  // Then every reply, whole and in order, and a clean exit.
  std::string received;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(server.output, buffer, sizeof buffer);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  const std::vector<std::string> lines = splitLines(received);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kRequests));
  const std::string& first = lines[0];
  for (int i = 1; i <= kRequests; ++i) {
    const std::string& line = lines[static_cast<std::size_t>(i - 1)];
    const std::string idText = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + ",";
    ASSERT_EQ(line.rfind(idText, 0), 0u) << "reply " << i;
    // The same list every time, after the id.
    ASSERT_EQ(line.substr(idText.size()), first.substr(first.find(',', 20) + 1)) << "reply " << i;
  }
  const std::optional<json::value> reply = parseJsonContainer(first, nullptr);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->at("result").at("tools").as_array().size(), 38u);
  int status = 0;
  ASSERT_EQ(::waitpid(server.pid, &status, 0), server.pid);
  server.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace revozo::testing
