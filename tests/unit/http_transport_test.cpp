// The HTTP transport against the fake agent: what goes on the wire, how each answer becomes a
// reply or an error, and the idle and total limits of an exchange.
#include "bridge/http_transport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/json_writer.hpp"
#include "support/fake_agent.hpp"
#include "support/transport_fixture.hpp"

namespace revozo {
namespace {

using namespace std::chrono_literals;
using testing::agentRequest;
using testing::AgentScript;
using testing::compactText;
using testing::Delivery;
using testing::ScopedEnv;

json::object pingRequest() { return agentRequest("ping"); }

// A loopback port with nothing listening on it.
int unusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Calls go through the message queue and the I/O lane, as in the product, to the fixture's agent
// unless a test names another URL.
class HTTPTransportTest : public testing::TransportTest {
 protected:
  // Short enough for tests, long enough that a loaded machine does not trip them by accident.
  static constexpr AgentLimits kTestLimits{5'000ms, 10'000ms};

  Delivery call(const json::object& request = pingRequest(), AgentLimits limits = kTestLimits) {
    return callTo(agent().url(), request, limits);
  }
  Delivery callTo(const std::string& url, const json::object& request = pingRequest(), AgentLimits limits = kTestLimits) {
    return callAndWait(AgentEndpoint{AgentEndpoint::Transport::http, url}, request, limits);
  }
};

TEST_F(HTTPTransportTest, PostsCompactRequestAndDeliversTheReplyOnce) {
  AgentScript script;
  script.body = R"({"ok":true,"pages":[{"id":1},{"id":2}]})";
  agent().enqueue(script);
  // Over a megabyte, where a client would otherwise announce "Expect: 100-continue" and wait.
  json::object request{{"command", "setTreskTextArea"},
                       {"arguments", json::object{{"text", std::string(2 << 20, 'a')}, {"n", 0.5}}}};
  const auto started = Clock::now();

  const Delivery delivery = call(request);
  expectReply(delivery, *script.body);
  EXPECT_LT(delivery.at - started, 1'000ms);

  const auto received = agent().received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].target, "/agent");
  EXPECT_EQ(received[0].headers.count("content-type") ? received[0].headers.at("content-type") : "",
            "application/json");
  EXPECT_EQ(received[0].headers.count("expect"), 0u);
  EXPECT_EQ(received[0].body, compactText(request));

  drainQueue();
  EXPECT_EQ(deliveries().size(), 1u);
}

// A status from 200 to 299 hands the body on exactly as it came, whatever it holds (the
// completion reads it); any other status is an error, and the body is not looked at. Redirects
// are not followed, and an interim status is taken as the answer.
TEST_F(HTTPTransportTest, MapsStatusToBodyOrError) {
  struct Case {
    int status;
    std::optional<std::string> body;
    bool delivered;
  };
  const Case cases[] = {
      {200, R"({"ok":false})", true}, {299, R"([1,"two"])", true}, {201, " {}\n", true},
      {200, "not json", true},        {200, "", true},             {204, std::nullopt, true},
      {199, "{}", false},             {300, "{}", false},          {404, R"({"ok":true})", false},
      {500, R"({"ok":true})", false}, {302, R"({"ok":true})", false}, {102, R"({"ok":true})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("status " + std::to_string(c.status) + ", body " + c.body.value_or("(none)"));
    AgentScript script;
    script.status = c.status;
    script.body = c.body;
    agent().enqueue(script);
    const Delivery delivery = call();
    if (c.delivered) {
      expectReply(delivery, c.body.value_or(""));
    } else {
      expectError(delivery, "Revozo returned HTTP " + std::to_string(c.status) + ".");
    }
  }
}

// Only http and https are used. A URL of another scheme that the URL parser knows fails as the
// client's own error, with libcurl's text, before anything is sent: nothing connects to the
// agent, no file is read, and the process's standard input, which a telnet or smtp transfer
// reads by default, keeps every byte.
TEST_F(HTTPTransportTest, OtherSchemesFailAsTheClientsErrorWithoutReadingStandardInput) {
  char path[] = "/tmp/revozo-http-test-XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "{}", 2), 2);
  ::close(file);

  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  const std::string waiting = "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"initialize\"}\r\n\r\n";
  ASSERT_EQ(::write(input[1], waiting.data(), waiting.size()), static_cast<ssize_t>(waiting.size()));
  const int savedInput = ::dup(STDIN_FILENO);
  ASSERT_EQ(::dup2(input[0], STDIN_FILENO), STDIN_FILENO);

  const std::string address = "127.0.0.1:" + std::to_string(agent().port());
  const std::pair<const char*, std::string> cases[] = {
      {"file", std::string("file://") + path},
      {"telnet", "telnet://" + address},
      {"smtp", "smtp://" + address},
      {"ftp", "ftp://" + address + "/agent"},
  };
  for (const auto& [scheme, url] : cases) {
    SCOPED_TRACE(url);
    const Delivery delivery = callTo(url);
    EXPECT_FALSE(delivery.reply);
    ASSERT_TRUE(delivery.error);
    // libcurl's own text, which names the scheme (the rest of it differs between versions).
    EXPECT_TRUE(delivery.error->text().starts_with(std::string("Protocol \"") + scheme + "\"")) << delivery.error->text();
  }

  int unread = 0;
  EXPECT_EQ(::ioctl(input[0], FIONREAD, &unread), 0);
  ::dup2(savedInput, STDIN_FILENO);
  ::close(savedInput);
  ::close(input[0]);
  ::close(input[1]);
  ::unlink(path);
  EXPECT_EQ(unread, static_cast<int>(waiting.size()));
  EXPECT_EQ(agent().connectionsAccepted(), 0u);
}

TEST_F(HTTPTransportTest, FailsWithoutSendingWhenNothingCanBeSent) {
  struct Case {
    const char* name;
    std::optional<std::string> url;  // none: the agent's
    json::object request;
    std::string_view text;
  };
  const Case cases[] = {
      {"empty URL", "", pingRequest(), "unsupported URL"},
      {"garbage", "not a url at all", pingRequest(), "unsupported URL"},
      {"no scheme", "127.0.0.1:48765/agent", pingRequest(), "unsupported URL"},
      {"unknown scheme", "revozo://127.0.0.1/agent", pingRequest(), "unsupported URL"},
      {"scheme only", "http://", pingRequest(), "unsupported URL"},
      {"unencodable request", std::nullopt,
       json::object{{"command", "ping"}, {"arguments", json::object{{"n", std::nan("")}}}}, kNonFiniteNumberText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectError(callTo(c.url.value_or(agent().url()), c.request), c.text);
  }
  EXPECT_EQ(agent().connectionsAccepted(), 0u);
}

TEST_F(HTTPTransportTest, RefusedConnectionIsTheClientsErrorNamingHostAndPort) {
  const int port = unusedPort();
  const Delivery delivery = callTo("http://127.0.0.1:" + std::to_string(port) + "/agent");
  EXPECT_FALSE(delivery.reply);
  ASSERT_TRUE(delivery.error);
  // libcurl's own text (what follows the port differs between versions).
  EXPECT_TRUE(delivery.error->text().starts_with("Failed to connect to 127.0.0.1 port " + std::to_string(port)))
      << delivery.error->text();
}

// Without the variable the request goes to the default endpoint; a listener of our own there
// sees it arrive.
TEST_F(HTTPTransportTest, AbsentVariableMeansDefaultEndpoint) {
  ScopedEnv socket("REVOZO_AGENT_SOCKET", std::nullopt);
  ScopedEnv url("REVOZO_AGENT_URL", std::nullopt);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(48765);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0) {
    ::close(listener);
    GTEST_SKIP() << "port 48765 is in use on this machine";
  }

  startCall(AgentEndpoint::fromEnvironment(), pingRequest(), AgentLimits{300ms, 5'000ms});
  pollfd ready{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 5'000), 1);
  const int connection = ::accept(listener, nullptr, nullptr);
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(connection, buffer, sizeof buffer);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(head.rfind("POST /agent HTTP/1.1\r\n", 0), 0u) << head;

  // Nothing is answered, so the idle limit ends the call, naming the default endpoint.
  ASSERT_TRUE(waitForDeliveries(1));
  ::close(connection);
  ::close(listener);
  expectError(deliveries()[0], "No data moved to or from 127.0.0.1 port 48765 for 300 ms.");
}

// A row per way of stalling, each with limits that make it show in well under a second: no byte
// for the idle limit is the client's timeout naming the peer, and bytes that keep coming without
// an end meet the total limit, "The request timed out.". Either way the exchange ends there.
TEST_F(HTTPTransportTest, StalledAgentIsBoundedInTime) {
  struct Case {
    const char* name;
    AgentScript script;
    AgentLimits limits;
    std::string text;
    std::chrono::milliseconds atLeast, below;
  };
  AgentScript silent;
  silent.neverAnswer = true;
  AgentScript trickle;  // bytes keep coming, head included, so the idle limit never ends it
  trickle.trickleInterval = 50ms;
  const std::string endpoint = "127.0.0.1 port " + std::to_string(agent().port());
  const Case cases[] = {
      // Bounded by the total limit, which a loaded machine may approach but an idle limit not
      // applied would reach (with the other error); the error tells the two limits apart.
      {"no answer: the idle limit", silent, {200ms, 2'000ms}, "No data moved to or from " + endpoint + " for 200 ms.",
       200ms, 2'000ms},
      {"a byte every 50 ms: the total limit", trickle, {300ms, 600ms}, "The request timed out.", 600ms, 5'000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t received = agent().received().size();
    agent().enqueue(c.script);
    const auto started = Clock::now();

    const Delivery delivery = call(pingRequest(), c.limits);
    expectError(delivery, c.text);
    EXPECT_GE(delivery.at - started, c.atLeast);
    EXPECT_LT(delivery.at - started, c.below);
    EXPECT_EQ(agent().received().size(), received + 1);
    drainQueue();
    EXPECT_EQ(takeDeliveries().size(), 1u);
  }
}

// Sanitizers slow large transfers down several times over; time limits in the test that must
// hold for them scale with it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSanitizerSlowdown = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int kSanitizerSlowdown = 4;
#else
constexpr int kSanitizerSlowdown = 1;
#endif
#else
constexpr int kSanitizerSlowdown = 1;
#endif

// A reply whose last bytes arrive shortly before the total limit is delivered whole: the limit
// ends an exchange that is still waiting, never one whose reply is in. Reading the reply is the
// completion's work on the queue afterwards, outside any limit.
TEST_F(HTTPTransportTest, ReplyWhoseLastBytesArriveBeforeTheTotalLimitIsDeliveredWhole) {
  std::string body = R"({"ok":true,"items":[)";
  const std::string item = R"({"name":"item","tags":["a","b"],"depth":[[[1]]]},)";
  while (body.size() < (4u << 20)) body += item;
  body += R"({}],"ok":true})";
  AgentScript script = testing::replyWith(body);
  script.pieces = {body.size()};  // the head and nearly all of the body at once, the end later
  script.pieceDelay = kSanitizerSlowdown * 700ms;
  agent().enqueue(script);
  const AgentLimits limits{kSanitizerSlowdown * 10'000ms, kSanitizerSlowdown * 1'500ms};
  const auto started = Clock::now();

  const Delivery delivery = call(pingRequest(), limits);
  expectReply(delivery, body);
  EXPECT_GE(delivery.at - started, script.pieceDelay);
}

// A reply over 64 MiB ends the call as soon as it is known to be too large, from the announced
// length or, without one, once that much has arrived; nothing more is read. One of exactly 64 MiB
// is delivered.
TEST_F(HTTPTransportTest, RepliesOverSixtyFourMebibytesEndTheCall) {
  const std::string limitText = "Revozo's reply is larger than 64 MiB (67108864 bytes), the most a call accepts "
                                "over HTTP; it was not read further.";
  std::string largest(kMaxHTTPReplyBytes, ' ');
  largest.front() = '[';
  largest.back() = ']';
  agent().enqueue(testing::replyWith(largest));
  expectReply(call(), largest);
  takeDeliveries();

  largest.push_back(' ');
  agent().enqueue(testing::replyWith(std::move(largest)));
  expectError(call(), limitText);

  // No length announced: a peer that would stream without end.
  int port = 0;
  const int listener = testing::loopbackListener(&port);
  std::atomic<std::size_t> sent{0};
  std::thread peer([&] {
    const int connection = ::accept(listener, nullptr, nullptr);
    char request[4096];
    ::recv(connection, request, sizeof request, 0);
    const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    ::send(connection, head.data(), head.size(), MSG_NOSIGNAL);
    const std::string chunk(1 << 20, 'x');
    for (ssize_t n; (n = ::send(connection, chunk.data(), chunk.size(), MSG_NOSIGNAL)) > 0;) sent += n;
    ::close(connection);
  });
  const auto started = Clock::now();
  const Delivery endless =
      callTo("http://127.0.0.1:" + std::to_string(port) + "/agent", pingRequest());
  peer.join();
  ::close(listener);
  expectError(endless, limitText);
  EXPECT_LT(endless.at - started, 5s);
  // What the socket buffers held on the way is all that was sent beyond the limit.
  EXPECT_LT(sent.load(), kMaxHTTPReplyBytes + (16u << 20));
}

TEST_F(HTTPTransportTest, ProxyFromEnvironmentNeverCapturesLoopback) {
  const std::string deadProxy = "http://127.0.0.1:" + std::to_string(unusedPort());
  ScopedEnv proxies[] = {{"http_proxy", deadProxy}, {"HTTP_PROXY", deadProxy}, {"https_proxy", deadProxy},
                         {"ALL_PROXY", deadProxy},  {"all_proxy", deadProxy},  {"no_proxy", std::nullopt},
                         {"NO_PROXY", std::nullopt}};
  const std::string viaName = "http://localhost:" + std::to_string(agent().port()) + "/agent";
  for (const std::string& url : {agent().url(), viaName}) {
    SCOPED_TRACE(url);
    const Delivery delivery = callTo(url);
    EXPECT_FALSE(delivery.error) << delivery.error->text();
    EXPECT_TRUE(delivery.reply);
  }
  EXPECT_EQ(agent().received().size(), 2u);
}

TEST_F(HTTPTransportTest, SequentialCallsLeaveNoThreadsOrDescriptorsBehind) {
  call();  // the I/O lane is started by the first call and kept
  // The fake agent serves each connection on a thread of its own, which it joins a moment later.
  const std::size_t threads = testing::settleTo(testing::threadCount, 0, 500ms);
  const std::size_t descriptors = testing::settleTo(testing::descriptorCount, 0, 500ms);
  std::size_t peak = threads;
  constexpr int kCalls = 300;
  for (int i = 0; i < kCalls; ++i) {
    const Delivery delivery = call();
    ASSERT_TRUE(delivery.reply) << "call " << i << ": " << (delivery.error ? delivery.error->text() : "");
    peak = std::max(peak, testing::threadCount());
  }
  EXPECT_EQ(deliveries().size(), static_cast<std::size_t>(kCalls + 1));
  EXPECT_LE(peak, threads + 3) << "threads piled up while calls ran one after another";
  EXPECT_LE(testing::settleTo(testing::threadCount, threads, 2s), threads);
  EXPECT_LE(testing::settleTo(testing::descriptorCount, descriptors, 2s), descriptors);
}

// The real limits: the 30-second idle limit ends a silent call, before the 31-second total one.
class SlowHTTPTransport : public HTTPTransportTest {};

TEST_F(SlowHTTPTransport, RealIdleLimitComesBeforeTheTotalOne) {
  AgentScript silent;
  silent.neverAnswer = true;
  agent().enqueue(silent);
  const auto started = Clock::now();

  const Delivery delivery = call(pingRequest(), AgentLimits{});
  expectError(delivery, "No data moved to or from 127.0.0.1 port " + std::to_string(agent().port()) + " for 30000 ms.");
  EXPECT_GE(delivery.at - started, 30s);
  EXPECT_LT(delivery.at - started, 30'700ms);
}

}  // namespace
}  // namespace revozo
