// The fake agent is what every transport and end-to-end test trusts, so its wire behaviour is
// checked here with raw socket clients.
#include "support/fake_agent.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace revozo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(MSG_NOSIGNAL)
// With this flag, sending to a peer that has closed returns an error instead of raising SIGPIPE,
// whose default action would end the whole test process.
constexpr int kNoSignal = MSG_NOSIGNAL;
#else
constexpr int kNoSignal = 0;
#endif

// A blocking client socket whose reads give up after five seconds, so a broken agent fails
// the test instead of hanging it.
class Client {
 public:
  // A failed connect is only noted in connected_, not reported as a test failure, so a test can
  // also expect a refusal, as the one that stops the agent does.
  static Client tcp(int port) {
    Client c(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<std::uint16_t>(port));
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    c.connected_ = ::connect(c.fd_, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
    return c;
  }
  static Client local(const std::string& path) {
    Client c(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, path.c_str(), path.size() + 1);
    c.connected_ = ::connect(c.fd_, reinterpret_cast<sockaddr*>(&un), sizeof un) == 0;
    return c;
  }
  // Moving leaves -1 behind, so only one of the two objects closes the descriptor. Declaring this
  // constructor also rules out copying, and the vector of clients relies on it when it grows.
  Client(Client&& other) noexcept : fd_(other.fd_), connected_(other.connected_) { other.fd_ = -1; }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return connected_; }
  // One call may take only part of the bytes, so the loop sends the rest. On false some of the
  // bytes may already have gone out. Empty input returns true without touching the socket.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), kNoSignal);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Exactly n bytes, or fewer if the stream ends or the read times out.
  std::string read(std::size_t n) {
    std::string out;
    char buffer[65536];
    while (out.size() < n) {
      // The cap leaves anything past n in the socket for the next read. A test can take just the
      // four length bytes with read(4) and decide afterwards what to do with the payload.
      ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, n - out.size()), 0);
      // Zero is the end of the stream and a negative result is an error or the timeout. Both end
      // the loop alike, and the caller sees only a shorter string.
      if (got <= 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
  }
  // The limit can't be reached, so this returns once the agent closes, an error occurs or a
  // receive times out. Comparing its result therefore checks that nothing follows the expected
  // bytes.
  std::string readToEnd() { return read(SIZE_MAX); }
  void close() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  // The limit of five seconds and no microseconds applies to each receive, not to a whole read, so
  // a reply that trickles in may take longer in total.
  explicit Client(int fd) : fd_(fd) {
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  int fd_;
  bool connected_ = false;
};

// Each line in extraHeaders must end with its own "\r\n", because Content-Length is appended
// directly after it. The length is taken from the body, so the two always agree.
std::string httpPost(const std::string& body, const std::string& extraHeaders = "") {
  return "POST /agent HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         extraHeaders + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The frame builders every socket test shares, against bytes written out by hand.
TEST(SocketFrames, LengthFieldIsFourBytesBigEndian) {
  // Four different bytes make any wrong byte order visible.
  EXPECT_EQ(lengthField(0x01020304u), "\x01\x02\x03\x04");
  EXPECT_EQ(lengthField(0), std::string(4, '\0'));
  EXPECT_EQ(lengthField(0xFFFFFFFFu), std::string(4, '\xff'));
  // The payload is 11 bytes, hence 0x0b. The explicit count of 4 is needed because a plain literal
  // would end at its first zero byte.
  EXPECT_EQ(socketFrame(R"({"ok":true})"), std::string("\0\0\0\x0b", 4) + R"({"ok":true})");
  EXPECT_EQ(socketFrame(""), std::string(4, '\0'));
}

TEST(FakeAgentHttp, RecordsTheRequestAndAnswersWithQueuedScriptsThenTheDefault) {
  FakeAgent agent;
  EXPECT_EQ(agent.url(), "http://127.0.0.1:" + std::to_string(agent.port()) + "/agent");
  AgentScript notFound;
  notFound.status = 404;
  notFound.body = R"({"e":1})";
  agent.enqueue(notFound);

  const std::string body = R"({"command":"ping","arguments":{}})";
  {
    Client c = Client::tcp(agent.port());
    ASSERT_TRUE(c.connected());
    std::string request = httpPost(body, "X-Mixed-Case: Value\r\n");
    // Head and body in separate writes, split inside the head too.
    ASSERT_TRUE(c.send(request.substr(0, 10)));
    std::this_thread::sleep_for(10ms);
    // This is the rest of the head: the total without the 10 bytes already sent and without the
    // body.
    ASSERT_TRUE(c.send(request.substr(10, request.size() - body.size() - 10)));
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(c.send(body));
    EXPECT_EQ(c.readToEnd(),
              "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 7\r\n"
              "Connection: close\r\n\r\n{\"e\":1}");
  }
  {
    Client c = Client::tcp(agent.port());
    ASSERT_TRUE(c.send(httpPost("{}")));
    EXPECT_EQ(c.readToEnd(),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
              "Connection: close\r\n\r\n{\"ok\":true}");
  }

  auto got = agent.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].overSocket);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/agent");
  EXPECT_EQ(got[0].headers["content-type"], "application/json");
  // The name is looked up in lower case although it was sent in mixed case, while the value keeps
  // its capital.
  EXPECT_EQ(got[0].headers["x-mixed-case"], "Value");
  EXPECT_EQ(got[0].body, body);
  EXPECT_EQ(got[1].body, "{}");
  EXPECT_EQ(agent.connectionsAccepted(), 2u);
}

TEST(FakeAgentHttp, ContinuesAnExpectingClientAndDecodesAChunkedBody) {
  FakeAgent agent;
  AgentScript raw;
  raw.rawStatusLine = "HTTP/1.1 299 Whatever";
  // Over HTTP a reply without a body still has a full head, with Content-Length 0. Over the socket
  // the same setting sends nothing at all, not even a length.
  raw.body.reset();
  agent.enqueue(raw);

  Client c = Client::tcp(agent.port());
  ASSERT_TRUE(c.send(
      "POST /x?y=1 HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // The interim reply is exactly 25 bytes, 21 of text and two line ends. Reading it before any
  // body is sent shows that the agent answers on the head alone.
  EXPECT_EQ(c.read(25), "HTTP/1.1 100 Continue\r\n\r\n");
  // The second chunk announces 6 bytes and carries an extension. Only " wor" is sent now and "ld"
  // follows, so the agent must resume inside a chunk. Neither the extension nor the trailer may
  // end up in the body.
  ASSERT_TRUE(c.send("5\r\nhello\r\n6;ext=1\r\n wor"));
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(c.send("ld\r\n0\r\nX-Trailer: t\r\n\r\n"));
  EXPECT_EQ(c.readToEnd(),
            "HTTP/1.1 299 Whatever\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");

  auto got = agent.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/x?y=1");
  EXPECT_EQ(got[0].body, "hello world");
}

TEST(FakeAgentSocket, AssemblesARequestSentInPiecesAndRepliesInPieces) {
  FakeAgent agent;
  AgentScript pieces;
  pieces.body = R"({"r":[1,2]})";
  // The framed reply is 4 + 11 = 15 bytes. The listed sizes cover 1 + 3 + 2 = 6 of them, and the
  // remaining 9 go out as a fourth piece.
  pieces.pieces = {1, 3, 2};
  pieces.pieceDelay = 40ms;
  agent.enqueue(pieces);

  const std::string payload = R"({"command":"ping","arguments":{"a":"b"}})";
  const std::string request = socketFrame(payload);
  Client c = Client::local(agent.socketPath());
  ASSERT_TRUE(c.connected());
  // 1 length byte, then 3, then the payload in two pieces.
  const std::size_t cuts[] = {0, 1, 4, 9, request.size()};
  auto start = Clock::now();
  for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
    if (i > 0) std::this_thread::sleep_for(10ms);
    start = Clock::now();  // the reply may start as soon as the last piece is out
    ASSERT_TRUE(c.send(request.substr(cuts[i], cuts[i + 1] - cuts[i])));
  }
  EXPECT_EQ(c.readToEnd(), socketFrame(R"({"r":[1,2]})"));
  // Four pieces mean three pauses between them.
  EXPECT_GE(Clock::now() - start, 3 * pieces.pieceDelay);

  auto got = agent.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].overSocket);
  EXPECT_EQ(got[0].announcedLength, payload.size());
  EXPECT_EQ(got[0].body, payload);
}

TEST(FakeAgentSocket, ReplyBytesFollowTheScript) {
  struct Case {
    const char* name;
    AgentScript script;
    std::string expected;  // everything the client reads before the agent closes
    bool recorded;
  };
  // Each case runs against a fresh agent, so no script or record carries over. In the cut case
  // both bytes are zero because the length 11 is written as 00 00 00 0b.
  const Case cases[] = {
      {"default", AgentScript{}, socketFrame(R"({"ok":true})"), true},
      {"announced length and trailing bytes",
       scripted([](AgentScript& s) {
         s.body = "{}";
         // The announced 99 replaces the true length of 2, and the trailing bytes are not counted
         // in it.
         s.announcedLength = 99;
         s.trailingBytes = "XYZ";
       }),
       lengthField(99) + "{}XYZ", true},
      {"cut after two bytes", scripted([](AgentScript& s) { s.closeAfterBytes = 2; }),
       std::string("\0\0", 2), true},
      {"no body", scripted([](AgentScript& s) { s.body.reset(); }), "", true},
      {"close after reading", scripted([](AgentScript& s) { s.closeAfterReading = true; }), "", true},
      {"close without reading", scripted([](AgentScript& s) { s.closeWithoutReading = true; }), "",
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeAgent agent;
    agent.enqueue(tc.script);
    Client c = Client::local(agent.socketPath());
    ASSERT_TRUE(c.connected());
    c.send(socketFrame("[]"));  // may fail when the agent closes first
    EXPECT_EQ(c.readToEnd(), tc.expected);
    // The agent closes only after recording, so the count is final once the client sees EOF.
    EXPECT_EQ(agent.received().size(), tc.recorded ? 1u : 0u);
    // A failed EXPECT does not stop the test, so the emptiness check keeps the next line from
    // indexing an empty list.
    if (tc.recorded && !agent.received().empty()) {
      EXPECT_EQ(agent.received()[0].announcedLength, 2u);
    }
  }
}

TEST(FakeAgentSocket, SurvivesAPeerThatLeavesMidReplyWithSigpipeAtItsDefault) {
  // The setting is process-wide and the agent runs in this process, so one unprotected write to
  // the departed client would kill the test program. The earlier handler is put back at the end.
  auto previous = ::signal(SIGPIPE, SIG_DFL);
  {
    FakeAgent agent;
    AgentScript big;
    big.body = std::string(8u << 20, ' ');
    // The first piece is just the length field. The client reads those 4 bytes and leaves during
    // the 50 ms pause, before the 8 MiB payload is written.
    big.pieces = {4};
    big.pieceDelay = 50ms;
    agent.enqueue(big);
    {
      Client c = Client::local(agent.socketPath());
      ASSERT_TRUE(c.send(socketFrame("{}")));
      EXPECT_EQ(c.read(4), lengthField(8u << 20));
    }  // closed with the payload still coming
    // The agent still serves the next connection.
    Client c = Client::local(agent.socketPath());
    ASSERT_TRUE(c.send(socketFrame("{}")));
    EXPECT_EQ(c.readToEnd(), socketFrame(R"({"ok":true})"));
  }
  ::signal(SIGPIPE, previous);
}

TEST(FakeAgent, StopsPromptlyWhileConnectionsAreBlocked) {
  std::string path, dir;
  // The clients are declared outside the agent's scope so that their connections are still open
  // when the agent is destroyed.
  std::vector<Client> clients;
  auto start = Clock::now();
  {
    FakeAgent agent;
    path = agent.socketPath();
    dir = path.substr(0, path.rfind('/'));
    // A local socket address has room for only about a hundred bytes, 108 on Linux, so the path
    // must stay short.
    EXPECT_LT(path.size(), 40u);

    AgentScript never;
    never.neverAnswer = true;
    AgentScript slow;
    slow.delayBeforeReply = 60s;
    AgentScript trickle;
    trickle.body = R"({"ok":true})";
    trickle.trickleInterval = 50ms;
    agent.enqueue(never);
    agent.enqueue(slow);
    agent.enqueue(trickle);

    clients.push_back(Client::local(agent.socketPath()));
    ASSERT_TRUE(clients.back().send(socketFrame("{}")));
    // Waiting for the request to be recorded before the next client connects keeps the queued
    // scripts matched to the clients in order.
    ASSERT_TRUE(agent.waitForRequests(1, 5s));
    clients.push_back(Client::local(agent.socketPath()));
    ASSERT_TRUE(clients.back().send(socketFrame("{}")));
    ASSERT_TRUE(agent.waitForRequests(2, 5s));
    clients.push_back(Client::tcp(agent.port()));
    ASSERT_TRUE(clients.back().send(httpPost("{}")));
    // The trickled head announces far more than the body that is on its way.
    std::string head;
    // Reading one byte at a time stops exactly at the blank line, so the body's first bytes are
    // left for the read below.
    while (head.find("\r\n\r\n") == std::string::npos) {
      std::string byte = clients.back().read(1);
      ASSERT_EQ(byte.size(), 1u);
      head += byte;
    }
    std::size_t at = head.find("Content-Length: ");
    ASSERT_NE(at, std::string::npos);
    // The offset 16 is the length of "Content-Length: ", and the conversion stops at the line end
    // after the digits.
    EXPECT_GT(std::stoul(head.substr(at + 16)), 100000u);
    EXPECT_EQ(clients.back().read(2), "{\"");
    // And one that never sends anything at all.
    clients.push_back(Client::tcp(agent.port()));
    // This client sends no request, so waitForRequests can't tell when it has arrived, and the
    // accepted count is polled instead.
    while (agent.connectionsAccepted() < 4 && Clock::now() - start < 5s) {
      std::this_thread::sleep_for(5ms);
    }
    // Restarted just before the scope ends, the clock measures only the agent's destruction.
    // Staying under a second means the 60-second delay was interrupted, not waited out.
    start = Clock::now();
  }
  EXPECT_LT(Clock::now() - start, 1s);
  struct stat st;
  EXPECT_NE(::stat(path.c_str(), &st), 0) << "socket file left behind";
  EXPECT_NE(::stat(dir.c_str(), &st), 0) << "temporary folder left behind";
  for (Client& c : clients) {
    c.readToEnd();  // every connection was closed: this ends instead of timing out
  }
}

// A stalled reply holds its connection until the agent stops; a stopped agent refuses
// connections on both addresses, leaves its socket file behind, and serves again once restarted.
TEST(FakeAgent, StallsMidReplyThenStopsAndRestartsAtTheSameAddresses) {
  FakeAgent agent;
  AgentScript stall = replyWith(R"({"ok":true})");
  // Six bytes are the four of the length field and the first two of the payload.
  stall.stallAfterBytes = 6;
  agent.enqueue(stall);
  const int port = agent.port();
  const std::string path = agent.socketPath();

  Client stalled = Client::local(path);
  ASSERT_TRUE(stalled.send(socketFrame("{}")));
  EXPECT_EQ(stalled.read(6), std::string("\0\0\0\x0b{\"", 6));
  EXPECT_TRUE(agent.waitForStalls(1, 5s));
  // Only one connection exists, so a second stall can't happen and this wait has to run out.
  EXPECT_FALSE(agent.waitForStalls(2, 100ms));

  const auto start = Clock::now();
  agent.stop();
  EXPECT_EQ(stalled.readToEnd(), "");  // closed, not timed out
  EXPECT_LT(Clock::now() - start, 2s);
  // The socket file still exists here, as the stat below confirms, but with no listener behind it
  // the connection is refused.
  EXPECT_FALSE(Client::local(path).connected());
  EXPECT_FALSE(Client::tcp(port).connected());
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << "the socket file goes only with the agent";

  agent.restart();
  EXPECT_EQ(agent.port(), port);
  EXPECT_EQ(agent.socketPath(), path);
  Client local = Client::local(path);
  ASSERT_TRUE(local.send(socketFrame("{}")));
  EXPECT_EQ(local.readToEnd(), socketFrame(R"({"ok":true})"));
  Client tcp = Client::tcp(port);
  ASSERT_TRUE(tcp.send(httpPost("{}")));
  EXPECT_NE(tcp.readToEnd().find(R"({"ok":true})"), std::string::npos);
  EXPECT_EQ(agent.received().size(), 3u);  // kept across the restart
}

// The count includes "." and "..", and for /dev/fd also the descriptor opened for the listing.
// These extras are the same on each call, so they cancel out when two counts are compared. A
// folder that can't be opened counts as 0.
std::size_t countEntries(const char* dirPath) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dirPath)) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

TEST(FakeAgent, ServesThousandsOfConnectionsWithoutLeaking) {
  FakeAgent agent;
  // Taken once the agent is running, so its own descriptors belong to the baseline.
  const std::size_t fdsBefore = countEntries("/dev/fd");
  constexpr int kRounds = 3000;
  for (int i = 0; i < kRounds; ++i) {
    if (i % 2 == 0) {
      Client c = Client::local(agent.socketPath());
      ASSERT_TRUE(c.send(socketFrame("{}")));
      ASSERT_EQ(c.readToEnd(), socketFrame(R"({"ok":true})")) << "round " << i;
    } else {
      Client c = Client::tcp(agent.port());
      ASSERT_TRUE(c.send(httpPost("{}")));
      ASSERT_NE(c.readToEnd().find(R"({"ok":true})"), std::string::npos) << "round " << i;
    }
  }
  EXPECT_EQ(agent.received().size(), static_cast<std::size_t>(kRounds));
  EXPECT_EQ(agent.connectionsAccepted(), static_cast<std::size_t>(kRounds));
  // A leak of even one descriptor per connection would exceed this by thousands.
  EXPECT_LE(countEntries("/dev/fd"), fdsBefore + 1);
#if defined(__linux__)
  // Finished connection threads are joined as the agent goes; allow the last one or two.
  std::size_t threads = countEntries("/proc/self/task");
  // Threads may need a moment to finish, so the count gets up to 100 waits of 10 ms, about a
  // second, to fall to the limit.
  for (int i = 0; i < 100 && threads > 6; ++i) {
    std::this_thread::sleep_for(10ms);
    threads = countEntries("/proc/self/task");
  }
  EXPECT_LE(threads, 6u);  // ".", "..", main, accept thread, at most two stragglers
#endif
}

}  // namespace
}  // namespace revozo::testing
