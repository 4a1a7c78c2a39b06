// Faults of the agent, of its address and of the host, through the real binary: every failed
// tool call is answered with exactly one tool result whose "isError" is true and whose text says
// what went wrong, and the server goes on to answer the next call. The real time limits end a
// stalled or trickling agent's call. Process-level faults (the host closing its end of standard
// output, an unreadable standard input) end the process with status 0, never by a signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.hpp"
#include "support/fake_agent.hpp"
#include "support/json_match.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_lines.hpp"

namespace revozo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSocketFailure = "Could not communicate with the Revozo agent socket.";
constexpr const char* kPathTooLong = "Revozo agent socket path is too long.";
constexpr const char* kInvalidLength = "Revozo agent returned an invalid response length.";

// How a fault's text is checked: exactly, by a part it must contain, or only for being there
// (texts that come from the HTTP client or the JSON reader).
struct TextCheck {
  enum Kind { exact, contains, nonEmpty } kind = nonEmpty;
  std::string text;
};
TextCheck exactly(std::string text) { return {TextCheck::exact, std::move(text)}; }
TextCheck containing(std::string text) { return {TextCheck::contains, std::move(text)}; }
const TextCheck anyText{};

// Reads the next reply line and checks it is the tool result for `id` (JSON text) with the
// expected "isError"; returns its text.
std::optional<std::string> readToolResult(ServerProcess& server, const std::string& id, bool isError,
                                          std::chrono::milliseconds timeout = 20s) {
  const auto line = server.readLine(timeout);
  if (!line) {
    ADD_FAILURE() << "no reply to call " << id;
    return std::nullopt;
  }
  const auto result = toolResultOf(*line, parse(id));
  if (!result) return std::nullopt;
  EXPECT_EQ(result->isError, isError) << *line;
  return result->text;
}

// A failed call: one tool result with "isError" true and the expected text.
void expectFault(ServerProcess& server, const std::string& id, const TextCheck& check,
                 std::chrono::milliseconds timeout = 20s) {
  const auto text = readToolResult(server, id, true, timeout);
  if (!text) return;
  switch (check.kind) {
    case TextCheck::exact: EXPECT_EQ(*text, check.text); break;
    case TextCheck::contains: EXPECT_NE(text->find(check.text), std::string::npos) << *text; break;
    case TextCheck::nonEmpty: EXPECT_FALSE(text->empty()); break;
  }
}

// A call that succeeds: its text is the agent's reply.
void expectAnswer(ServerProcess& server, const std::string& id, const std::string& agentBody) {
  const auto text = readToolResult(server, id, false);
  if (text) {
    EXPECT_TRUE(JsonTextEquals(*text, agentBody));
  }
}

// After the last call: nothing more on standard output, nothing on standard error, status 0.
void expectCleanExit(ServerProcess& server) {
  server.closeInput();
  const ServerResult result = server.wait();
  EXPECT_EQ(result.termSignal, 0);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.stdoutText, "");
  EXPECT_EQ(result.stderrText, "");
}

// A reply that stops partway: the length field (or the HTTP head, under 100 bytes) and part of
// the body are out, then nothing more.
AgentScript stallingMidReply() {
  AgentScript script = replyWith(R"({"ok":true,"pad":")" + std::string(2000, 'p') + "\"}");
  script.stallAfterBytes = 200;
  return script;
}

// ---- Broken replies from a live agent -------------------------------------------------------

struct ScriptedFault {
  std::string name;
  AgentScript script;
  TextCheck text;
};

// Each fault is followed by a call that the agent answers properly, in the same server.
void runScriptedFaults(Transport transport, const std::vector<ScriptedFault>& faults) {
  FakeAgent agent;
  ServerProcess server(serverOptionsFor(transport, agent));
  for (std::size_t i = 0; i < faults.size(); ++i) {
    SCOPED_TRACE(faults[i].name);
    const std::string healthy = R"({"ok":true,"after":")" + faults[i].name + "\"}";
    agent.enqueue(faults[i].script);
    agent.enqueue(replyWith(healthy));
    const std::string faultId = std::to_string(2 * i + 1), nextId = std::to_string(2 * i + 2);
    ASSERT_TRUE(server.send(callLine(faultId)));
    expectFault(server, faultId, faults[i].text);
    ASSERT_TRUE(server.send(callLine(nextId)));
    expectAnswer(server, nextId, healthy);
  }
  expectCleanExit(server);
  // Every fault and every follow-up reached the agent as a request of its own.
  EXPECT_EQ(agent.connectionsAccepted(), 2 * faults.size());
}

TEST(FaultsSocket, BrokenReplyFrames) {
  runScriptedFaults(
      Transport::socket,
      {
          // 11 bytes follow, then the agent closes.
          {"LengthLongerThanSent", scripted([](AgentScript& s) { s.announcedLength = 100; }), exactly(kSocketFailure)},
          // A valid payload follows; it must not be taken.
          {"LengthZeroWithPayload", scripted([](AgentScript& s) { s.announcedLength = 0; }), exactly(kInvalidLength)},
          {"LengthOneOverTheLimit", scripted([](AgentScript& s) { s.announcedLength = 8'388'609; }),
           exactly(kInvalidLength)},
          {"LengthFFFFFFFF", scripted([](AgentScript& s) { s.announcedLength = 0xFFFFFFFFu; }), exactly(kInvalidLength)},
          {"LengthFieldCutAfterTwoBytes", scripted([](AgentScript& s) { s.closeAfterBytes = 2; }),
           exactly(kSocketFailure)},
          {"GarbagePayload", replyWith(std::string("\x01\x02\xff\xfe garbage", 12)), anyText},
          {"StringPayload", replyWith(R"("just a string")"), anyText},
          {"InvalidUtf8InString", replyWith("{\"ok\":true,\"name\":\"\xc3\x28\"}"), anyText},
          {"CloseWithoutReading", scripted([](AgentScript& s) { s.closeWithoutReading = true; }),
           exactly(kSocketFailure)},
          {"ReadThenCloseWithoutAnswer", scripted([](AgentScript& s) { s.closeAfterReading = true; }),
           exactly(kSocketFailure)},
      });
}

TEST(FaultsHTTP, BrokenResponses) {
  runScriptedFaults(
      Transport::http,
      {
          {"Status000", scripted([](AgentScript& s) { s.rawStatusLine = "HTTP/1.1 000 Nothing"; }), anyText},
          {"GarbageStatusLine", scripted([](AgentScript& s) { s.rawStatusLine = "GARBAGE"; }), anyText},
          // Cut past the head, well short of the announced length.
          {"BodyShorterThanContentLength",
           scripted([](AgentScript& s) {
             s.body = R"({"ok":true,"pad":")" + std::string(1000, 'p') + "\"}";
             s.closeAfterBytes = 500;
           }),
           anyText},
          {"HtmlBody", replyWith("<html><body>Bad gateway</body></html>"), anyText},
          {"Empty200Body", replyWith(""), anyText},
          {"InvalidUtf8InString", replyWith("{\"ok\":true,\"name\":\"\xc3\x28\"}"), anyText},
          {"ReadThenCloseWithoutAnswer", scripted([](AgentScript& s) { s.closeAfterReading = true; }), anyText},
          {"CloseWithoutReading", scripted([](AgentScript& s) { s.closeWithoutReading = true; }), anyText},
      });
}

// ---- The agent going away and coming back ---------------------------------------------------

// One server talks to one address throughout, while the agent behind it is killed between
// calls, restarted, killed in the middle of a reply and restarted again.
class AgentLifecycle : public ::testing::TestWithParam<Transport> {};

INSTANTIATE_TEST_SUITE_P(Transports, AgentLifecycle, ::testing::Values(Transport::http, Transport::socket),
                         transportName);

TEST_P(AgentLifecycle, KilledBetweenCallsAndMidReplyThenRestarted) {
  const bool http = GetParam() == Transport::http;
  FakeAgent agent;
  ServerProcess server(serverOptionsFor(GetParam(), agent));
  agent.enqueue(replyWith(R"({"ok":true,"agent":1})"));
  server.send(callLine("1"));
  expectAnswer(server, "1", R"({"ok":true,"agent":1})");

  // Killed between calls: nothing listens at the address any more.
  agent.stop();
  server.send(callLine("2"));
  expectFault(server, "2", http ? containing("127.0.0.1") : exactly(kSocketFailure));

  agent.restart();
  agent.enqueue(replyWith(R"({"ok":true,"agent":2})"));
  server.send(callLine("3"));
  expectAnswer(server, "3", R"({"ok":true,"agent":2})");

  // Killed in the middle of a reply.
  agent.enqueue(stallingMidReply());
  server.send(callLine("4"));
  ASSERT_TRUE(agent.waitForStalls(1, 10s));
  agent.stop();
  expectFault(server, "4", http ? anyText : exactly(kSocketFailure));

  agent.restart();
  agent.enqueue(replyWith(R"({"ok":true,"agent":4})"));
  server.send(callLine("5"));
  expectAnswer(server, "5", R"({"ok":true,"agent":4})");
  expectCleanExit(server);
}

// ---- What is at the socket path -------------------------------------------------------------

// Each path fault is answered with the generic socket text and costs only its call: once an
// agent listens in the path's place, the next call of the same server succeeds; where no agent
// can (a file stands where a folder should), the next request is answered.
TEST(FaultsSocket, WhatIsAtThePath) {
  struct Case {
    std::string name;
    // Puts the fault in place inside `dir` and returns the socket path.
    std::function<std::string(const std::string& dir)> make;
    bool agentCanTakeItsPlace = true;
  } cases[] = {
      {"SocketFileWithoutListener",
       [](const std::string& dir) {
         // Bound and closed without listening: the file of an agent that is gone.
         const std::string path = dir + "/agent.sock";
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
         EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
         return path;
       }},
      {"RegularFile",
       [](const std::string& dir) {
         const std::string path = dir + "/agent.sock";
         const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
         EXPECT_GE(fd, 0);
         EXPECT_EQ(::write(fd, "{}", 2), 2);
         ::close(fd);
         return path;
       }},
      {"Directory",
       [](const std::string& dir) {
         const std::string path = dir + "/agent.sock";
         EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
         return path;
       }},
      {"DanglingSymlink",
       [](const std::string& dir) {
         const std::string path = dir + "/agent.sock";
         EXPECT_EQ(::symlink((dir + "/gone.sock").c_str(), path.c_str()), 0);
         return path;
       }},
      {"NothingThere", [](const std::string& dir) { return dir + "/agent.sock"; }},
      {"FileAsAFolderOnThePath",
       [](const std::string& dir) {
         const std::string file = dir + "/plain";
         const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);
         EXPECT_GE(fd, 0);
         ::close(fd);
         return file + "/agent.sock";
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const bool failedBefore = ::testing::Test::HasFailure();
    const std::string path = c.make(dir.path());
    if (!failedBefore && ::testing::Test::HasFailure()) continue;  // the fault is not in place
    ServerOptions options;
    options.env["REVOZO_AGENT_SOCKET"] = path;
    ServerProcess server(options);
    server.send(callLine("1"));
    expectFault(server, "1", exactly(kSocketFailure));

    if (c.agentCanTakeItsPlace) {
      std::filesystem::remove_all(path);
      FakeAgent agent(path);
      agent.enqueue(replyWith(R"({"ok":true,"fixed":true})"));
      server.send(callLine("2"));
      expectAnswer(server, "2", R"({"ok":true,"fixed":true})");
      expectCleanExit(server);
    } else {
      server.send(requestLine("2", "initialize"));
      const auto line = server.readLine(10s);
      ASSERT_TRUE(line);
      EXPECT_NE(line->find("revozo-native-agent"), std::string::npos) << *line;
      expectCleanExit(server);
    }
  }
}

// The limit counts bytes, not characters: a path of 103 bytes reaches the agent, and one of 55
// characters that takes 104 bytes is too long; the server keeps answering afterwards.
TEST(FaultsSocket, PathLengthCountsBytes) {
  TempDir dir;
  const std::string prefix = dir.path() + "/";
  const std::string fits = prefix + std::string(103 - prefix.size(), 's');
  ASSERT_EQ(fits.size(), 103u);
  FakeAgent agent(fits);
  agent.enqueue(replyWith(R"({"ok":true,"long":true})"));
  ServerOptions fitting;
  fitting.env["REVOZO_AGENT_SOCKET"] = fits;
  ServerProcess first(fitting);
  first.send(callLine("1"));
  expectAnswer(first, "1", R"({"ok":true,"long":true})");
  expectCleanExit(first);

  std::string tooLong = "/tmp/";
  for (int i = 0; i < 49; ++i) tooLong += "\xc3\xa9";  // é
  tooLong += "x";
  ASSERT_EQ(tooLong.size(), 104u);
  ServerOptions options;
  options.env["REVOZO_AGENT_SOCKET"] = tooLong;
  ServerProcess server(options);
  server.send(callLine("1"));
  expectFault(server, "1", exactly(kPathTooLong));
  server.send(callLine("2"));
  expectFault(server, "2", exactly(kPathTooLong));
  expectCleanExit(server);
}

// ---- The real time limits -------------------------------------------------------------------

// The product's own limits, end to end and all at once, one server per run: an agent that
// stalls mid-reply is ended by the 30-second idle limit, and one that trickles a byte every two
// seconds by the 31-second bound on the whole call, over each transport. Then the stalled agent
// is killed, one started in its place answers, and every server goes on.
TEST(SlowFaults, RealIdleAndOverallLimits) {
  AgentScript trickle = replyWith(std::string(1000, ' ') + "{}");
  trickle.trickleInterval = 2s;
  struct Run {
    std::string name;
    Transport transport;
    AgentScript script;
    TextCheck text;
    std::chrono::milliseconds min, max;  // from sending the call to its answer
  } runs[] = {
      {"HTTPStalled", Transport::http, stallingMidReply(), containing("127.0.0.1"), 29s, 31s},
      {"SocketStalled", Transport::socket, stallingMidReply(), exactly(kSocketFailure), 29s, 31s},
      {"HTTPTrickling", Transport::http, trickle, exactly("The request timed out."), 30500ms, 33s},
      {"SocketTrickling", Transport::socket, trickle, exactly(kSocketFailure), 30500ms, 33s},
  };
  constexpr std::size_t kRuns = std::size(runs);
  FakeAgent agent;
  std::vector<std::unique_ptr<ServerProcess>> servers;
  std::vector<Clock::time_point> sent;
  // Scripts are taken in connection order, so the calls go out one after another.
  for (std::size_t i = 0; i < kRuns; ++i) {
    agent.enqueue(runs[i].script);
    ServerOptions options = serverOptionsFor(runs[i].transport, agent);
    options.timeout = 90s;
    servers.push_back(std::make_unique<ServerProcess>(options));
    sent.push_back(Clock::now());
    ASSERT_TRUE(servers[i]->send(callLine("1")));
    ASSERT_TRUE(agent.waitForRequests(i + 1, 10s)) << runs[i].name;
  }
  std::vector<std::chrono::milliseconds> took(kRuns);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < kRuns; ++i) {
    readers.emplace_back([&, i] {
      SCOPED_TRACE(runs[i].name);
      expectFault(*servers[i], "1", runs[i].text, 45s);
      took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent[i]);
    });
  }
  for (auto& reader : readers) reader.join();
  for (std::size_t i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(runs[i].name);
    // Ended by the limit, not by anything sooner or later.
    EXPECT_GE(took[i], runs[i].min);
    EXPECT_LE(took[i], runs[i].max);
    RecordProperty(runs[i].name + "_ms", static_cast<int>(took[i].count()));
  }

  agent.stop();
  agent.restart();
  agent.setDefaultScript(replyWith(R"({"ok":true,"back":true})"));
  for (std::size_t i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(runs[i].name);
    servers[i]->send(callLine("2"));
    expectAnswer(*servers[i], "2", R"({"ok":true,"back":true})");
    expectCleanExit(*servers[i]);
  }
}

// ---- The host's end of the pipes ------------------------------------------------------------

// The host stops reading: every reply write fails, the server keeps handling what arrives
// (tool calls still reach the agent) and exits with status 0 at end of input, not by SIGPIPE.
TEST(FaultsHost, StandardOutputClosedByTheHost) {
  FakeAgent agent;
  ServerOptions options;
  options.env["REVOZO_AGENT_URL"] = agent.url();
  ServerProcess server(options);
  server.closeOutput();
  std::string input = requestLine("0", "initialize");
  for (int i = 1; i <= 40; ++i) input += requestLine(std::to_string(i), "tools/list");
  input += callLine("41", "revozo_ping", R"({"probe":41})");
  for (int i = 42; i <= 80; ++i) input += requestLine(std::to_string(i), "tools/list");
  input += callLine("81", "revozo_ping", R"({"probe":81})");
  ASSERT_TRUE(server.send(input));
  server.closeInput();
  const ServerResult result = server.wait();
  EXPECT_EQ(result.termSignal, 0);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.stderrText, "");
  const auto requests = agent.received();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"command":"ping","arguments":{"probe":41}})");
  EXPECT_EQ(requests[1].body, R"({"command":"ping","arguments":{"probe":81}})");
}

void setCloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

struct ChildExit {
  int status = -1;  // exit code, or -1
  int signal = 0;
  bool timedOut = false;
  std::string out, err;
};

// Starts the server with descriptor 0 set up by `setUpInput`, standard output and error on
// pipes, and waits for it to end.
ChildExit runWithStandardInput(const std::function<void(posix_spawn_file_actions_t*)>& setUpInput) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe failed");
  for (int fd : {out[0], out[1], err[0], err[1]}) setCloexec(fd);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  setUpInput(&actions);
  std::string binary = REVOZO_MCP_BINARY;
  char* argv[] = {binary.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  ChildExit result;
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    ADD_FAILURE() << "posix_spawn: " << std::strerror(rc);
    return result;
  }
  const auto deadline = Clock::now() + 10s;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0 && Clock::now() < deadline) {
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  pid_t reaped = 0;
  while (Clock::now() < deadline && (reaped = ::waitpid(pid, &status, WNOHANG)) == 0) std::this_thread::sleep_for(5ms);
  if (reaped != pid) {
    result.timedOut = true;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  for (const auto& entry : fds) {
    if (entry.fd >= 0) ::close(entry.fd);
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// A standard input that cannot be read ends input like end-of-file: no output, status 0.
TEST(FaultsHost, UnreadableStandardInput) {
  struct Case {
    std::string name;
    std::function<void(posix_spawn_file_actions_t*)> setUp;
  } cases[] = {
      {"Closed", [](posix_spawn_file_actions_t* a) { posix_spawn_file_actions_addclose(a, 0); }},
      {"WriteOnly", [](posix_spawn_file_actions_t* a) { posix_spawn_file_actions_addopen(a, 0, "/dev/null", O_WRONLY, 0); }},
      {"Directory", [](posix_spawn_file_actions_t* a) { posix_spawn_file_actions_addopen(a, 0, "/", O_RDONLY | O_DIRECTORY, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildExit result = runWithStandardInput(c.setUp);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }
}

}  // namespace
}  // namespace revozo::testing
