// Faults of the agent, of its address and of the host, through the real binary: every failed
// tool call is answered with exactly one tool result whose "isError" is true and whose text says
// what went wrong, and the server goes on to answer the next call. Process-level faults (the
// host closing its end of standard output, an unreadable standard input) end the process with
// status 0, never by a signal.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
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

extern char** environ;

namespace revozo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSocketFailure = "Could not communicate with the Revozo agent socket.";
constexpr const char* kPathTooLong = "Revozo agent socket path is too long.";
constexpr const char* kInvalidLength = "Revozo agent returned an invalid response length.";

std::string callLine(const std::string& id, const std::string& tool = "revozo_ping") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":{"probe":)" + id + "}}}\n";
}

std::string httpReply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// How a fault's text is checked: exactly, by a part it must contain, or only for being there
// (texts that come from the HTTP client or the JSON reader).
struct TextCheck {
  enum Kind { exact, contains, nonEmpty } kind = nonEmpty;
  std::string text;
};
TextCheck exactly(std::string text) { return {TextCheck::exact, std::move(text)}; }
TextCheck containing(std::string text) { return {TextCheck::contains, std::move(text)}; }
const TextCheck anyText{};

// Reads the next reply line and checks it is the tool result for `id` with the expected
// "isError"; returns its text.
std::optional<std::string> readToolResult(ServerProcess& server, const std::string& id, bool isError,
                                          std::chrono::milliseconds timeout = 20s) {
  const auto line = server.readLine(timeout);
  if (!line) {
    ADD_FAILURE() << "no reply to call " << id;
    return std::nullopt;
  }
  JsonError error;
  const auto reply = parseJsonContainer(*line, &error);
  const auto expectedId = parseJsonContainer("[" + id + "]", &error);
  if (!reply || !reply->is_object()) {
    ADD_FAILURE() << "reply is not a JSON object: " << *line;
    return std::nullopt;
  }
  const json::object& object = reply->get_object();
  const json::value* result = object.if_contains("result");
  const json::value* content = result && result->is_object() ? result->get_object().if_contains("content") : nullptr;
  const json::value* flag = result && result->is_object() ? result->get_object().if_contains("isError") : nullptr;
  if (!object.contains("id") || object.at("id") != expectedId->as_array().at(0) || !content ||
      !content->is_array() || content->get_array().size() != 1 || !flag || !flag->is_bool() ||
      !content->get_array()[0].is_object() || !content->get_array()[0].get_object().contains("text") ||
      !content->get_array()[0].at("text").is_string()) {
    ADD_FAILURE() << "not a tool result for call " << id << ": " << *line;
    return std::nullopt;
  }
  EXPECT_EQ(flag->get_bool(), isError) << *line;
  const json::string& text = content->get_array()[0].at("text").get_string();
  return std::string(text.data(), text.size());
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

// A private folder under /tmp for socket paths, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char templ[] = "/tmp/rvzfXXXXXX";
    if (::mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void setCloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// An agent in a process of its own, so that it can be killed or stopped the way a real one
// can. The test process has other threads, whose locks the child inherits held: everything the
// child uses is prepared before fork(), and after it the child makes system calls only.
class ChildAgent {
 public:
  struct Plan {
    bool http = true;
    std::string reply;  // the raw bytes sent after each request (HTTP head or length field included)
    // Send only this many bytes of the first reply, report it, and wait to be killed or stopped.
    std::optional<std::size_t> stallAfter;
  };

  // Listens on 127.0.0.1:port, or on any free port when port is 0.
  static std::unique_ptr<ChildAgent> onPort(int port, Plan plan) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    setCloexec(fd);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      throw std::runtime_error(std::string("TCP listen failed: ") + std::strerror(errno));
    }
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return std::unique_ptr<ChildAgent>(new ChildAgent(fd, ntohs(address.sin_port), std::move(plan)));
  }

  // Listens on the Unix-domain socket `path`, which must not exist yet.
  static std::unique_ptr<ChildAgent> onPath(const std::string& path, Plan plan) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    setCloexec(fd);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) throw std::runtime_error("path too long to bind");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      throw std::runtime_error(std::string("Unix listen failed: ") + std::strerror(errno));
    }
    return std::unique_ptr<ChildAgent>(new ChildAgent(fd, 0, std::move(plan)));
  }

  ~ChildAgent() {
    killAndReap();
    if (notifyFd_ >= 0) ::close(notifyFd_);
  }
  ChildAgent(const ChildAgent&) = delete;
  ChildAgent& operator=(const ChildAgent&) = delete;

  int port() const { return port_; }

  // Whether the child has sent the part of its reply it sends before stalling.
  bool waitStalled(std::chrono::milliseconds timeout) {
    pollfd entry{notifyFd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) != 1) return false;
    char byte = 0;
    return ::read(notifyFd_, &byte, 1) == 1;
  }

  void signal(int number) {
    if (pid_ > 0) ::kill(pid_, number);
  }

  // Gone for good: its listener and connections are closed by the system (a Unix-domain
  // socket file stays behind, as after a crash).
  void killAndReap() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  ChildAgent(int listenFd, int port, Plan plan) : port_(port), plan_(std::move(plan)), buffer_(64 * 1024) {
    int notify[2];
    if (::pipe(notify) != 0) throw std::runtime_error("pipe failed");
    setCloexec(notify[0]);
    setCloexec(notify[1]);
    const long openMax = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
    pid_ = ::fork();
    if (pid_ == 0) serve(listenFd, notify[1], static_cast<int>(openMax));
    ::close(listenFd);
    ::close(notify[1]);
    notifyFd_ = notify[0];
    if (pid_ < 0) throw std::runtime_error("fork failed");
  }

  bool readExactly(int fd, char* into, std::size_t count) {
    while (count > 0) {
      const ssize_t n = ::read(fd, into, count);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      into += n;
      count -= static_cast<std::size_t>(n);
    }
    return true;
  }

  void sendAll(int fd, const char* bytes, std::size_t count) {
    while (count > 0) {
      const ssize_t n = ::write(fd, bytes, count);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      bytes += n;
      count -= static_cast<std::size_t>(n);
    }
  }

  // Reads one whole request (discarding it) so that the reply follows a complete request.
  bool readRequest(int fd) {
    char* const buffer = buffer_.data();
    const std::size_t capacity = buffer_.size();
    if (!plan_.http) {
      unsigned char field[4];
      if (!readExactly(fd, reinterpret_cast<char*>(field), 4)) return false;
      std::size_t left = (std::size_t{field[0]} << 24) | (std::size_t{field[1]} << 16) |
                         (std::size_t{field[2]} << 8) | std::size_t{field[3]};
      while (left > 0) {
        const std::size_t chunk = std::min(left, capacity);
        if (!readExactly(fd, buffer, chunk)) return false;
        left -= chunk;
      }
      return true;
    }
    std::size_t have = 0, headEnd = 0;
    while (headEnd == 0) {
      if (have == capacity) return false;
      const ssize_t n = ::read(fd, buffer + have, capacity - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      have += static_cast<std::size_t>(n);
      for (std::size_t i = 3; i < have; ++i) {
        if (buffer[i - 3] == '\r' && buffer[i - 2] == '\n' && buffer[i - 1] == '\r' && buffer[i] == '\n') {
          headEnd = i + 1;
          break;
        }
      }
    }
    // Content-Length, matched without regard to case.
    static constexpr char kName[] = "\ncontent-length:";
    std::size_t length = 0;
    for (std::size_t i = 0; i + sizeof kName - 1 <= headEnd; ++i) {
      std::size_t k = 0;
      while (k < sizeof kName - 1 && (buffer[i + k] | 0x20) == (kName[k] | 0x20)) ++k;
      if (k != sizeof kName - 1) continue;
      for (std::size_t j = i + k; j < headEnd; ++j) {
        if (buffer[j] == ' ') continue;
        if (buffer[j] < '0' || buffer[j] > '9') break;
        length = length * 10 + static_cast<std::size_t>(buffer[j] - '0');
      }
      break;
    }
    std::size_t left = length > have - headEnd ? length - (have - headEnd) : 0;
    while (left > 0) {
      const std::size_t chunk = std::min(left, capacity);
      if (!readExactly(fd, buffer, chunk)) return false;
      left -= chunk;
    }
    return true;
  }

  [[noreturn]] void serve(int listenFd, int notifyFd, int openMax) {
    ::signal(SIGPIPE, SIG_IGN);
    // Copies of the test's descriptors (a server's standard input among them) must not be
    // held open by this process.
    for (int fd = 3; fd < openMax; ++fd) {
      if (fd != listenFd && fd != notifyFd) ::close(fd);
    }
    bool stalled = false;
    for (;;) {
      const int connection = ::accept(listenFd, nullptr, nullptr);
      if (connection < 0) {
        if (errno == EINTR) continue;
        ::_exit(1);
      }
      if (readRequest(connection)) {
        if (plan_.stallAfter && !stalled) {
          stalled = true;
          sendAll(connection, plan_.reply.data(), std::min(*plan_.stallAfter, plan_.reply.size()));
          const char byte = 's';
          sendAll(notifyFd, &byte, 1);
          for (;;) ::pause();
        }
        sendAll(connection, plan_.reply.data(), plan_.reply.size());
      }
      ::close(connection);
    }
  }

  pid_t pid_ = -1;
  int port_ = 0;
  int notifyFd_ = -1;
  Plan plan_;
  std::vector<char> buffer_;
};

enum class Transport { http, socket };

std::string transportName(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::http ? "HTTP" : "Socket";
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
  ServerOptions options;
  if (transport == Transport::socket) {
    options.env["REVOZO_AGENT_SOCKET"] = agent.socketPath();
  } else {
    options.env["REVOZO_AGENT_URL"] = agent.url();
  }
  ServerProcess server(options);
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
  AgentScript longerThanSent = replyWith(R"({"ok":true})");
  longerThanSent.announcedLength = 100;  // 11 bytes follow, then the agent closes
  AgentScript zeroThenPayload = replyWith(R"({"ok":true})");
  zeroThenPayload.announcedLength = 0;  // a valid payload follows; it must not be taken
  AgentScript maximal = replyWith(R"({"ok":true})");
  maximal.announcedLength = 0xFFFFFFFFu;
  AgentScript halfLengthField = replyWith(R"({"ok":true})");
  halfLengthField.closeAfterBytes = 2;
  AgentScript closeWithoutReading;
  closeWithoutReading.closeWithoutReading = true;
  AgentScript readThenClose;
  readThenClose.closeAfterReading = true;

  runScriptedFaults(Transport::socket,
                    {
                        {"LengthLongerThanSent", longerThanSent, exactly(kSocketFailure)},
                        {"LengthZeroWithPayload", zeroThenPayload, exactly(kInvalidLength)},
                        {"LengthFFFFFFFF", maximal, exactly(kInvalidLength)},
                        {"LengthFieldCutAfterTwoBytes", halfLengthField, exactly(kSocketFailure)},
                        {"GarbagePayload", replyWith(std::string("\x01\x02\xff\xfe garbage", 12)), anyText},
                        {"StringPayload", replyWith(R"("just a string")"), anyText},
                        {"InvalidUtf8InString", replyWith("{\"ok\":true,\"name\":\"\xc3\x28\"}"), anyText},
                        {"CloseWithoutReading", closeWithoutReading, exactly(kSocketFailure)},
                        {"ReadThenCloseWithoutAnswer", readThenClose, exactly(kSocketFailure)},
                    });
}

TEST(FaultsHTTP, BrokenResponses) {
  AgentScript serverError = replyWith(R"({"ok":true})");  // the status decides, not the body
  serverError.status = 500;
  AgentScript redirect = replyWith(R"({"ok":true})");  // redirects are not followed
  redirect.status = 302;
  AgentScript interim = replyWith(R"({"ok":true})");  // an interim status taken as the answer
  interim.rawStatusLine = "HTTP/1.1 102 Processing";
  AgentScript zeroStatus = replyWith(R"({"ok":true})");
  zeroStatus.rawStatusLine = "HTTP/1.1 000 Nothing";
  AgentScript garbageStatus = replyWith(R"({"ok":true})");
  garbageStatus.rawStatusLine = "GARBAGE";
  AgentScript truncated = replyWith(R"({"ok":true,"pad":")" + std::string(1000, 'p') + "\"}");
  truncated.closeAfterBytes = 500;  // past the head, well short of the announced length
  AgentScript readThenClose;
  readThenClose.closeAfterReading = true;
  AgentScript closeWithoutReading;
  closeWithoutReading.closeWithoutReading = true;

  runScriptedFaults(Transport::http,
                    {
                        {"Status500WithJsonBody", serverError, exactly("Revozo returned HTTP 500.")},
                        {"Status302", redirect, exactly("Revozo returned HTTP 302.")},
                        {"Status102", interim, exactly("Revozo returned HTTP 102.")},
                        {"Status000", zeroStatus, anyText},
                        {"GarbageStatusLine", garbageStatus, anyText},
                        {"BodyShorterThanContentLength", truncated, anyText},
                        {"HtmlBody", replyWith("<html><body>Bad gateway</body></html>"), anyText},
                        {"Empty200Body", replyWith(""), anyText},
                        {"InvalidUtf8InString", replyWith("{\"ok\":true,\"name\":\"\xc3\x28\"}"), anyText},
                        {"ReadThenCloseWithoutAnswer", readThenClose, anyText},
                        {"CloseWithoutReading", closeWithoutReading, anyText},
                    });
}

// ---- The agent process going away and coming back -----------------------------------------

// One server talks to one address throughout, while the agent behind it is killed between
// calls, restarted, killed in the middle of a reply and restarted again.
class AgentLifecycle : public ::testing::TestWithParam<Transport> {
 protected:
  bool http() const { return GetParam() == Transport::http; }

  // Replaces the agent at the address; the previous one, if any, is killed first.
  void startAgent(const std::string& body, std::optional<std::size_t> stallAfter = {}) {
    agent_.reset();
    ChildAgent::Plan plan{http(), http() ? httpReply(body) : socketFrame(body), stallAfter};
    if (http()) {
      agent_ = ChildAgent::onPort(port_, std::move(plan));
      port_ = agent_->port();
    } else {
      ::unlink(path_.c_str());  // what a killed agent left behind
      agent_ = ChildAgent::onPath(path_, std::move(plan));
    }
  }

  std::unique_ptr<ChildAgent> agent_;
  TempDir dir_;
  std::string path_ = dir_.path() + "/agent.sock";
  int port_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Transports, AgentLifecycle, ::testing::Values(Transport::http, Transport::socket),
                         transportName);

TEST_P(AgentLifecycle, KilledBetweenCallsAndMidReplyThenRestarted) {
  startAgent(R"({"ok":true,"agent":1})");
  ServerOptions options;
  if (http()) {
    options.env["REVOZO_AGENT_URL"] = "http://127.0.0.1:" + std::to_string(port_) + "/agent";
  } else {
    options.env["REVOZO_AGENT_SOCKET"] = path_;
  }
  ServerProcess server(options);
  server.send(callLine("1"));
  expectAnswer(server, "1", R"({"ok":true,"agent":1})");

  // Killed between calls: nothing listens at the address any more.
  agent_->killAndReap();
  server.send(callLine("2"));
  expectFault(server, "2", http() ? containing("127.0.0.1") : exactly(kSocketFailure));

  startAgent(R"({"ok":true,"agent":2})");
  server.send(callLine("3"));
  expectAnswer(server, "3", R"({"ok":true,"agent":2})");

  // Killed in the middle of a reply: the length field (or the head) and a few bytes are out.
  const std::string body = R"({"ok":true,"agent":3,"pad":")" + std::string(200, 'p') + "\"}";
  const std::size_t partial = (http() ? httpReply(body).size() : socketFrame(body).size()) - body.size() + 10;
  startAgent(body, partial);
  server.send(callLine("4"));
  ASSERT_TRUE(agent_->waitStalled(10s));
  agent_->killAndReap();
  expectFault(server, "4", http() ? anyText : exactly(kSocketFailure));

  startAgent(R"({"ok":true,"agent":4})");
  server.send(callLine("5"));
  expectAnswer(server, "5", R"({"ok":true,"agent":4})");
  expectCleanExit(server);
}

// ---- What is at the socket path -------------------------------------------------------------

// Each path fault is answered with the generic socket text; once a listening agent takes the
// path's place, the next call of the same server succeeds.
TEST(FaultsSocket, WhatIsAtThePath) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir, const std::string& path)> make;
  } cases[] = {
      {"SocketFileWithoutListener",
       [](const std::string&, const std::string& path) {
         // Bound and closed without listening: the file of an agent that is gone.
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       }},
      {"RegularFile",
       [](const std::string&, const std::string& path) {
         const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "{}", 2), 2);
         ::close(fd);
       }},
      {"Directory", [](const std::string&, const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }},
      {"DanglingSymlink",
       [](const std::string& dir, const std::string& path) {
         ASSERT_EQ(::symlink((dir + "/gone.sock").c_str(), path.c_str()), 0);
       }},
      {"NothingThere", [](const std::string&, const std::string&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/agent.sock";
    c.make(dir.path(), path);
    if (::testing::Test::HasFatalFailure()) return;
    ServerOptions options;
    options.env["REVOZO_AGENT_SOCKET"] = path;
    ServerProcess server(options);
    server.send(callLine("1"));
    expectFault(server, "1", exactly(kSocketFailure));

    std::system(("rm -rf '" + path + "'").c_str());
    auto agent = ChildAgent::onPath(path, {false, socketFrame(R"({"ok":true,"fixed":true})"), std::nullopt});
    server.send(callLine("2"));
    expectAnswer(server, "2", R"({"ok":true,"fixed":true})");
    expectCleanExit(server);
  }

  // A path whose middle component is a file reaches no socket either.
  TempDir dir;
  const std::string file = dir.path() + "/plain";
  const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ServerOptions options;
  options.env["REVOZO_AGENT_SOCKET"] = file + "/agent.sock";
  ServerProcess server(options);
  server.send(callLine("1"));
  expectFault(server, "1", exactly(kSocketFailure));
  server.send(R"({"jsonrpc":"2.0","id":2,"method":"initialize"})" "\n");
  const auto line = server.readLine(10s);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("revozo-native-agent"), std::string::npos) << *line;
  expectCleanExit(server);
}

// The limit counts bytes, not characters: a path of 103 bytes reaches the agent, and one of 55
// characters that takes 104 bytes is too long; the server keeps answering afterwards.
TEST(FaultsSocket, PathLengthCountsBytes) {
  TempDir dir;
  const std::string prefix = dir.path() + "/";
  const std::string fits = prefix + std::string(103 - prefix.size(), 's');
  ASSERT_EQ(fits.size(), 103u);
  auto agent = ChildAgent::onPath(fits, {false, socketFrame(R"({"ok":true,"long":true})"), std::nullopt});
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

// ---- The agent stopped mid-call --------------------------------------------------------------

// An agent stopped (SIGSTOP) after part of its reply holds the connection open and sends
// nothing more: the 30-second idle limit ends the call on both transports, run side by side.
TEST(SlowFaults, AgentStoppedMidCall) {
  TempDir dir;
  const std::string path = dir.path() + "/agent.sock";
  const std::string body = R"({"ok":true,"pad":")" + std::string(100, 'p') + "\"}";
  auto httpAgent = ChildAgent::onPort(0, {true, httpReply(body), httpReply(body).size() - body.size() + 5});
  auto socketAgent = ChildAgent::onPath(path, {false, socketFrame(body), 4 + 5});
  const int port = httpAgent->port();

  ServerOptions httpOptions, socketOptions;
  httpOptions.env["REVOZO_AGENT_URL"] = "http://127.0.0.1:" + std::to_string(port) + "/agent";
  socketOptions.env["REVOZO_AGENT_SOCKET"] = path;
  httpOptions.timeout = socketOptions.timeout = 60s;
  ServerProcess httpServer(httpOptions), socketServer(socketOptions);
  httpServer.send(callLine("1"));
  socketServer.send(callLine("1"));
  ASSERT_TRUE(httpAgent->waitStalled(10s));
  ASSERT_TRUE(socketAgent->waitStalled(10s));
  httpAgent->signal(SIGSTOP);
  socketAgent->signal(SIGSTOP);
  const auto stopped = Clock::now();

  // Both limits run at once; the second reply is already waiting when the first is read.
  expectFault(httpServer, "1", containing("127.0.0.1"), 45s);
  expectFault(socketServer, "1", exactly(kSocketFailure), 45s);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped);
  // Ended by the limit, not by anything sooner.
  EXPECT_GE(waited, 29s);
  RecordProperty("stopped_agent_ms", static_cast<int>(waited.count()));

  // A stopped process can still be killed; its replacement serves the next call.
  httpAgent->killAndReap();
  socketAgent->killAndReap();
  httpAgent = ChildAgent::onPort(port, {true, httpReply(R"({"ok":true,"back":1})"), std::nullopt});
  ::unlink(path.c_str());
  socketAgent = ChildAgent::onPath(path, {false, socketFrame(R"({"ok":true,"back":2})"), std::nullopt});
  httpServer.send(callLine("2"));
  socketServer.send(callLine("2"));
  expectAnswer(httpServer, "2", R"({"ok":true,"back":1})");
  expectAnswer(socketServer, "2", R"({"ok":true,"back":2})");
  expectCleanExit(httpServer);
  expectCleanExit(socketServer);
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
  std::string input = R"({"jsonrpc":"2.0","id":0,"method":"initialize"})" "\n";
  for (int i = 1; i <= 40; ++i) input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tools/list"})" "\n";
  input += callLine("41");
  for (int i = 42; i <= 80; ++i) input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tools/list"})" "\n";
  input += callLine("81");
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
