// The agent socket transport against the fake agent and, where the fake agent cannot play the
// part, a raw peer: framing, limits, failures, time bounds, the one delivery per call, and no
// descriptor left open after it.
#include "bridge/socket_transport.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/io_lane.hpp"
#include "platform/json_writer.hpp"
#include "support/fake_agent.hpp"
#include "support/temp_dir.hpp"
#include "support/transport_fixture.hpp"

namespace revozo {
namespace {

using namespace std::chrono_literals;
using testing::agentRequest;
using testing::AgentScript;
using testing::compactText;
using testing::Delivery;
using testing::FakeAgent;
using testing::lengthField;
using testing::socketFrame;
using testing::StandInPeer;
using testing::TempDir;
using testing::unixListener;

constexpr const char* kGeneric = "Could not communicate with the Revozo agent socket.";
constexpr const char* kTooLong = "Revozo agent socket path is too long.";
constexpr const char* kBadLength = "Revozo agent returned an invalid response length.";

// Linux resets the peer of a Unix stream socket that is closed with unread data in it, so a
// raw peer can see whether the transport left bytes unread.
#if defined(__linux__)
constexpr bool kCloseRevealsUnreadBytes = true;
#else
constexpr bool kCloseRevealsUnreadBytes = false;
#endif

// An agent request whose compact encoding is exactly `size` bytes.
json::object requestOfSize(std::size_t size) {
  const std::size_t overhead = compactText(agentRequest("ping", {{"blob", ""}})).size();
  return agentRequest("ping", {{"blob", std::string(size - overhead, 'x')}});
}

// A JSON object whose text is exactly `size` bytes.
std::string objectTextOfSize(std::size_t size) {
  const std::string head = R"({"a":")", tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'y') + tail;
}

std::size_t characters(std::string_view utf8) {
  std::size_t count = 0;
  for (char c : utf8) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

class SocketTransportTest : public testing::TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    // The lane and its wake pipe, made on first use and kept, are there before any descriptor
    // count.
    ASSERT_NE(ioLane(), nullptr);
    ioLaneWakeDescriptor();
  }

  void usePath(const std::string& path) { socketPath_.emplace("REVOZO_AGENT_SOCKET", path); }

  // The fixture's agent, with the transport pointed at its socket.
  FakeAgent& agentAtPath() {
    usePath(agent().socketPath());
    return agent();
  }

  // The socket named by REVOZO_AGENT_SOCKET, as the product reads it.
  static AgentEndpoint endpoint() { return AgentEndpoint::fromEnvironment(); }

  // One call through the message queue and the I/O lane, as in the product; returns its one
  // delivery. Whatever the call opened is closed by then: once the peer has let go of its end
  // too, the process holds as many descriptors as before.
  Delivery run(const json::object& request, const AgentLimits& limits = {}) {
    const std::size_t before = testing::descriptorCount();
    Delivery delivery = callAndWait(endpoint(), request, limits);
    EXPECT_LE(testing::settleTo(testing::descriptorCount, before, 3s), before) << "a descriptor outlived the call";
    return delivery;
  }

  // One exchange on the calling thread, as the I/O lane runs it.
  static Delivery exchangeHere(const json::object& request, const AgentLimits& limits = {}) {
    const StopSignal stop;
    AgentOutcome outcome = exchangeWithAgent(endpoint(), request, limits, stop);
    return Delivery{std::move(outcome.reply), std::move(outcome.error), outcome.stopped, false, Clock::now()};
  }

 private:
  std::optional<testing::ScopedEnv> socketPath_;
};

TEST_F(SocketTransportTest, SendsOneCompactFrameAndDeliversTheReply) {
  FakeAgent& agent = agentAtPath();
  const std::string replyText = R"({"ok":true,"items":[1,2.5,"é"],"page":{"name":"Home"}})";
  AgentScript script;
  script.body = replyText;
  agent.enqueue(script);

  json::object arguments{{"project", "Site"}, {"page", "Home"}, {"index", 2}, {"options", {{"deep", true}}}};
  Delivery d = run(agentRequest("getPageRevozOnapshot", arguments));
  expectReply(d, replyText);

  const auto received = agent.received();
  ASSERT_EQ(received.size(), 1u);
  const std::string expected =
      R"({"command":"getPageRevozOnapshot","arguments":{"project":"Site","page":"Home","index":2,"options":{"deep":true}}})";
  EXPECT_EQ(received[0].body, expected);
  EXPECT_EQ(received[0].announcedLength, expected.size());
}

TEST_F(SocketTransportTest, RequestOverTheLimitIsNeverSent) {
  FakeAgent& agent = agentAtPath();

  Delivery largest = run(requestOfSize(kMaxFramePayload));
  expectReply(largest, R"({"ok":true})");
  ASSERT_EQ(agent.received().size(), 1u);
  EXPECT_EQ(agent.received()[0].announcedLength, kMaxFramePayload);
  EXPECT_EQ(agent.received()[0].body.size(), kMaxFramePayload);

  Delivery over = run(requestOfSize(kMaxFramePayload + 1));
  EXPECT_FALSE(over.reply);
  EXPECT_FALSE(over.error);
  EXPECT_EQ(agent.connectionsAccepted(), 1u);
}

TEST_F(SocketTransportTest, RequestThatCannotBeEncodedGivesTheWritersError) {
  FakeAgent& agent = agentAtPath();
  expectError(run(agentRequest("setTreskNumber", {{"value", std::nan("")}})), kNonFiniteNumberText);
  EXPECT_EQ(agent.connectionsAccepted(), 0u);
}

// The reply frame as it arrives whole, with extra bytes, and with lengths outside 1...8 MiB.
// The peer then waits for the transport to close, and reports that it did and whether bytes were
// left unread.
TEST_F(SocketTransportTest, ReplyLengthIsCheckedBeforeThePayloadIsRead) {
  struct Case {
    const char* name;
    std::string sent;                  // everything the peer sends after reading the request
    std::optional<std::string> reply;  // the expected reply, or the invalid length error
    bool leftUnread;
  };
  const std::string largest = objectTextOfSize(kMaxFramePayload);
  const std::vector<Case> cases = {
      {"whole frame", socketFrame(R"({"ok":true})"), R"({"ok":true})", false},
      {"largest length", socketFrame(largest), largest, false},
      {"bytes after the payload", socketFrame(R"({"ok":true})") + "{\"x\":1}", R"({"ok":true})", true},
      {"zero length", lengthField(0) + "{}", std::nullopt, true},
      {"one over the limit", lengthField(kMaxFramePayload + 1) + "{}", std::nullopt, true},
      {"largest 32-bit length", lengthField(0xFFFFFFFF) + "{}", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request;
    std::string peerSaw;
    {
      TempDir dir;
      const std::string path = dir.path() + "/raw.sock";
      StandInPeer peer(unixListener(path), [&](int fd) {
        std::string length;
        if (!StandInPeer::readExactly(fd, length, 4)) return;
        const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(length[0]) << 24 |
                                                  static_cast<unsigned char>(length[1]) << 16 |
                                                  static_cast<unsigned char>(length[2]) << 8 |
                                                  static_cast<unsigned char>(length[3]));
        if (!StandInPeer::readExactly(fd, request, n) || !StandInPeer::sendAll(fd, c.sent)) return;
        char byte;
        const ssize_t end = ::recv(fd, &byte, 1, 0);
        peerSaw = end == 0 ? "end of stream" : end < 0 && errno == ECONNRESET ? "reset" : "something else";
      });
      usePath(path);
      Delivery d = run(agentRequest("ping"));
      if (c.reply) {
        expectReply(d, *c.reply);
      } else {
        expectError(d, kBadLength);
      }
    }
    EXPECT_EQ(request, R"({"command":"ping","arguments":{}})");
    if (kCloseRevealsUnreadBytes) {
      EXPECT_EQ(peerSaw, c.leftUnread ? "reset" : "end of stream");
    } else {
      EXPECT_TRUE(peerSaw == "end of stream" || peerSaw == "reset") << peerSaw;
    }
  }
}

// The 103-byte limit is on bytes, not characters. Each path is a symbolic link to the agent's
// socket, so a path that is used really connects.
TEST_F(SocketTransportTest, PathLimitCountsUtf8Bytes) {
  struct Case {
    const char* name;
    std::size_t bytes;
    bool multibyte;
    bool used;
  };
  const std::vector<Case> cases = {
      {"103 ASCII bytes", 103, false, true},
      {"104 ASCII bytes", 104, false, false},
      {"103 bytes, fewer characters", 103, true, true},
      {"104 bytes in fewer than 104 characters", 104, true, false},
      {"far too long", 300, false, false},
  };
  FakeAgent& agent = this->agent();
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.path() + "/";
    std::string name;
    while (path.size() + name.size() + 2 <= c.bytes && c.multibyte) name += "é";
    while (path.size() + name.size() < c.bytes) name += 'a';
    // A name longer than the file system allows is split into folders; the length is what counts.
    for (std::size_t at = 200; at < name.size(); at += 200) name[at] = '/';
    path += name;
    ASSERT_EQ(path.size(), c.bytes);
    if (c.multibyte) {
      ASSERT_LT(characters(path), 104u);
    }
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_EQ(::symlink(agent.socketPath().c_str(), path.c_str()), 0) << std::strerror(errno);
    usePath(path);

    const std::size_t before = agent.connectionsAccepted();
    Delivery d = run(agentRequest("ping"));
    if (c.used) {
      expectReply(d, R"({"ok":true})");
      EXPECT_EQ(agent.connectionsAccepted(), before + 1);
    } else {
      expectError(d, kTooLong);
      EXPECT_EQ(agent.connectionsAccepted(), before);
    }
  }
}

// Nothing listening at the path, in each way it can be so: connect fails, and the call with it.
TEST_F(SocketTransportTest, NothingListeningAtThePathIsACommunicationFailure) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const std::string&)> makePath;
  };
  const std::vector<Case> cases = {
      {"nothing at the path", "absent", [](const std::string&) {}},
      {"a missing folder", "none/absent", [](const std::string&) {}},
      {"a regular file", "file", [](const std::string& p) { std::ofstream(p) << "not a socket"; }},
      {"a directory", "folder", [](const std::string& p) { std::filesystem::create_directory(p); }},
      {"a socket nobody listens on", "stale.sock",
       [](const std::string& p) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         const sockaddr_un address = unixAddress(p);
         EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       }},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/" + c.file;
    c.makePath(path);
    usePath(path);
    expectError(run(agentRequest("ping")), kGeneric);
  }
}

// How the agent sends, or fails to send, its reply.
TEST_F(SocketTransportTest, AgentBehaviour) {
  struct Case {
    const char* name;
    AgentScript script;
    std::optional<std::string> reply;  // expected reply, else the generic error
  };
  auto script = [](auto change) {
    AgentScript s;
    change(s);
    return s;
  };
  const std::string body = R"({"ok":true,"tresks":[{"id":1},{"id":2}]})";
  const std::vector<Case> cases = {
      {"length and payload in pieces",
       script([&](AgentScript& s) {
         s.body = body;
         s.pieces = {1, 3, 1, 2, 5, 8};
         s.pieceDelay = 15ms;
       }),
       body},
      {"after a delay", script([&](AgentScript& s) { s.delayBeforeReply = 100ms; }), R"({"ok":true})"},
      {"array reply", script([](AgentScript& s) { s.body = "[1,2]"; }), "[1,2]"},
      {"closes after 2 length bytes", script([&](AgentScript& s) { s.body = body;
         s.closeAfterBytes = 2; }),
       std::nullopt},
      {"closes inside the payload", script([&](AgentScript& s) { s.body = body;
         s.closeAfterBytes = 4 + 10; }),
       std::nullopt},
      {"reads and closes without answering", script([](AgentScript& s) { s.closeAfterReading = true; }),
       std::nullopt},
      // Read by the completion, not by the transport.
      {"payload is not JSON", script([](AgentScript& s) { s.body = "not json"; }), "not json"},
      {"payload is a string", script([](AgentScript& s) { s.body = "\"ok\""; }), "\"ok\""},
  };
  FakeAgent& agent = agentAtPath();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent.enqueue(c.script);
    Delivery d = run(agentRequest("listTresks", {{"page", "Home"}}));
    if (c.reply) {
      expectReply(d, *c.reply);
    } else {
      expectError(d, kGeneric);
    }
  }
  EXPECT_EQ(agent.connectionsAccepted(), cases.size());
}

// The agent closes without reading an 8 MiB request, so a write meets the closed connection.
// The child process runs with the broken-pipe signal at its default action, which would kill it.
TEST_F(SocketTransportTest, PeerClosingDuringTheWriteDoesNotEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_DFL);
        AgentScript script;
        script.closeWithoutReading = true;
        agentAtPath().setDefaultScript(script);
        const Delivery d = run(requestOfSize(kMaxFramePayload));
        const bool generic = !d.reply && d.error && d.error->text() == kGeneric;
        std::_Exit(generic ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

std::atomic<int> signalsHandled{0};
void noteSignal(int) { signalsHandled.fetch_add(1); }

// Signals without SA_RESTART land on the exchange's thread throughout a slow, piecewise exchange.
TEST_F(SocketTransportTest, InterruptedCallsAreResumed) {
  struct sigaction action {};
  action.sa_handler = noteSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  signalsHandled = 0;

  FakeAgent& agent = agentAtPath();
  const std::string body = R"({"ok":true,"text":"assembled from many pieces"})";
  AgentScript script;
  script.body = body;
  script.delayBeforeReply = 50ms;
  script.pieces = {1, 1, 1, 1, 3, 3, 3, 3, 3, 3, 3, 3};
  script.pieceDelay = 25ms;
  agent.enqueue(script);

  std::atomic<bool> finished{false};
  const json::object request = requestOfSize(2'000'000);
  Delivery delivery;
  std::thread worker([&] {
    delivery = exchangeHere(request);
    finished = true;
  });
  while (!finished) {
    ::pthread_kill(worker.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(1ms);
  }
  worker.join();
  ::sigaction(SIGUSR1, &previous, nullptr);

  expectReply(delivery, body);
  EXPECT_GT(signalsHandled.load(), 50);
  ASSERT_EQ(agent.received().size(), 1u);
  EXPECT_EQ(agent.received()[0].body.size(), 2'000'000u);
}

// The time bounds, a row per way of stalling, each with limits that make it show in well under a
// second. Each call runs on the I/O lane; one still blocked after a few seconds fails its row,
// and the peer going away at the end of the row releases it.
TEST_F(SocketTransportTest, StalledAgentIsBoundedInTime) {
  struct Case {
    const char* name;
    // Starts the stalling peer and points the transport at it; the call ends once it is gone.
    std::function<std::shared_ptr<void>()> peer;
    json::object request;
    AgentLimits limits;
    std::chrono::milliseconds atLeast, below;
  };
  auto fakeAgent = [this](AgentScript script) {
    return [this, script]() -> std::shared_ptr<void> {
      auto agent = std::make_shared<FakeAgent>();
      agent->enqueue(script);
      usePath(agent->socketPath());
      return agent;
    };
  };
  AgentScript silent;
  silent.neverAnswer = true;
  AgentScript trickle;  // announces more than it will ever send
  trickle.body = R"({"ok":true,"padding":")" + std::string(100, 'p') + "\"}";
  trickle.announcedLength = 1000;
  trickle.trickleInterval = 50ms;
  // A listener that never accepts, with room for `backlog` connections.
  struct Unaccepting {
    explicit Unaccepting(int backlog) : peer(unixListener(path, backlog)) {}
    TempDir dir;
    std::string path = dir.path() + "/raw.sock";
    StandInPeer peer;
  };
  auto neverReads = [this]() -> std::shared_ptr<void> {
    auto peer = std::make_shared<Unaccepting>(4);  // connections wait in the backlog; nothing is ever read
    usePath(peer->path);
    return peer;
  };
  // A backlog of none, already taken by a connection nobody accepts.
  struct FullBacklog {
    Unaccepting unaccepting{0};
    int occupant = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ~FullBacklog() { ::close(occupant); }
  };
  auto fullBacklog = [this]() -> std::shared_ptr<void> {
    auto full = std::make_shared<FullBacklog>();
    const sockaddr_un address = unixAddress(full->unaccepting.path);
    EXPECT_EQ(::connect(full->occupant, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    usePath(full->unaccepting.path);
    return full;
  };

  const std::vector<Case> cases = {
      {"no answer: idle bound", fakeAgent(silent), agentRequest("ping"), {200ms, 10s}, 195ms, 900ms},
      {"a byte every 50 ms: total bound, never idle", fakeAgent(trickle), agentRequest("ping"), {300ms, 700ms},
       695ms, 1400ms},
      {"peer never reads the request: idle bound while writing", neverReads, requestOfSize(kMaxFramePayload),
       {200ms, 10s}, 195ms, 900ms},
      {"listen queue full: connect does not wait for room", fullBacklog, agentRequest("ping"), {5s, 10s}, 0ms, 1s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t descriptorsBefore = testing::descriptorCount();
    Clock::time_point started;
    bool endedWhileStalled = false;
    {
      const std::shared_ptr<void> peer = c.peer();
      started = Clock::now();
      startCall(endpoint(), c.request, c.limits);
      endedWhileStalled = waitForDeliveries(1, 3s);
    }
    EXPECT_TRUE(waitForDeliveries(1, 10s));
    drainQueue();
    const std::vector<Delivery> all = takeDeliveries();
    ASSERT_EQ(all.size(), 1u);
    const Delivery& d = all[0];
    EXPECT_TRUE(d.onQueueThread);
    expectError(d, kGeneric);
    // The peer is gone by now, so the call's socket and the peer's alike are closed.
    EXPECT_LE(testing::settleTo(testing::descriptorCount, descriptorsBefore, 3s), descriptorsBefore);
    ASSERT_TRUE(endedWhileStalled) << "still blocked";
    EXPECT_GE(d.at - started, c.atLeast);
    EXPECT_LT(d.at - started, c.below);
  }
}

// With no descriptor left, socket() fails first, even when the path is too long as well. Only
// the exchange runs, on this thread, while the limit is lowered (sanitizer checks need a free
// descriptor of their own).
TEST_F(SocketTransportTest, SocketCreationFailureComesFirst) {
  FakeAgent& agent = this->agent();
  const std::vector<std::string> paths = {agent.socketPath(), "/tmp/" + std::string(150, 'l')};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path.size());
    usePath(path);
    const json::object request = agentRequest("ping");
    const std::size_t descriptorsBefore = testing::descriptorCount();

    const int lowestFree = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const Delivery delivery = exchangeHere(request);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    expectError(delivery, kGeneric);
    EXPECT_EQ(testing::descriptorCount(), descriptorsBefore);
  }
  EXPECT_EQ(agent.connectionsAccepted(), 0u);
}

// Calls run on the kept I/O lane: no descriptor and no thread outlives a call (the lane itself is
// there from the first call on).
TEST_F(SocketTransportTest, StartedCallsLeaveNoThreadOrDescriptorBehind) {
  FakeAgent& agent = agentAtPath();

  startCall(endpoint(), agentRequest("ping"));
  ASSERT_TRUE(waitForDeliveries(1, 5s));
  takeDeliveries();
  std::this_thread::sleep_for(500ms);  // the agent joins its finished connection threads
  const std::size_t threadsBefore = testing::threadCount();
  const std::size_t descriptorsBefore = testing::descriptorCount();

  constexpr int kCalls = 500;
  int replies = 0;
  bool allOnQueue = true;
  for (int i = 0; i < kCalls; ++i) {
    startCall(endpoint(), agentRequest("ping", {{"i", i}}));
    ASSERT_TRUE(waitForDeliveries(1, 5s)) << "call " << i;
    const std::vector<Delivery> all = takeDeliveries();
    replies += all.size() == 1 && all[0].reply && !all[0].error;
    allOnQueue = allOnQueue && all[0].onQueueThread;
  }
  EXPECT_EQ(replies, kCalls);
  EXPECT_TRUE(allOnQueue);
  EXPECT_EQ(agent.received().size(), static_cast<std::size_t>(kCalls) + 1);
  EXPECT_LE(testing::settleTo(testing::threadCount, threadsBefore, 3s), threadsBefore);
  EXPECT_LE(testing::settleTo(testing::descriptorCount, descriptorsBefore, 3s), descriptorsBefore);
  drainQueue();
  EXPECT_TRUE(takeDeliveries().empty());
}

// A secondary thread on macOS has a 512 KiB stack; the deepest request and reply the server
// accepts must pass through the I/O lane with one. AddressSanitizer's red zones make every frame several times larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kStackScale = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr std::size_t kStackScale = 4;
#else
constexpr std::size_t kStackScale = 1;
#endif
#else
constexpr std::size_t kStackScale = 1;
#endif

TEST_F(SocketTransportTest, DeepRequestAndReplyFitASmallThreadStack) {
  constexpr int kDepth = 999;
  // The second reply repeats a key at the bottom, which sends its reading through the value model.
  const std::string replies[] = {
      std::string(kDepth, '[') + std::string(kDepth, ']'),
      std::string(kDepth - 1, '[') + R"({"k":[],"k":{}})" + std::string(kDepth - 1, ']'),
  };
  FakeAgent& agent = agentAtPath();
  std::size_t calls = 0;
  for (const std::string& replyText : replies) {
    json::value tree = json::array();
    for (int i = 1; i < kDepth - 2; ++i) {
      json::array level;
      level.push_back(std::move(tree));
      tree = std::move(level);
    }
    AgentScript script;
    script.body = replyText;
    agent.enqueue(script);

    struct Work {
      json::object request;
      Delivery delivery;
    };
    Work work{agentRequest("getPageTree", {{"tree", std::move(tree)}}), {}};
    const std::string expectedBody = compactText(work.request);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kStackScale * 512 * 1024);
    pthread_t worker;
    ASSERT_EQ(::pthread_create(
                  &worker, &attributes,
                  [](void* argument) -> void* {
                    auto* work = static_cast<Work*>(argument);
                    work->delivery = exchangeHere(work->request);
                    work->request = {};  // destroyed here, as on the lane
                    return nullptr;
                  },
                  &work),
              0);
    pthread_attr_destroy(&attributes);
    ::pthread_join(worker, nullptr);
    expectReply(work.delivery, replyText);
    ASSERT_EQ(agent.received().size(), ++calls);
    EXPECT_EQ(agent.received().back().body, expectedBody);
  }
}

}  // namespace
}  // namespace revozo
