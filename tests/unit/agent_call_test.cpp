// One agent call over either transport: where the endpoint comes from, and stopping an exchange
// from the message queue at any moment.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/agent_call.hpp"
#include "support/temp_dir.hpp"
#include "support/transport_fixture.hpp"

namespace revozo {
namespace {

using namespace std::chrono_literals;
using testing::agentRequest;
using testing::Delivery;
using testing::ScopedEnv;
using Transport = AgentEndpoint::Transport;
using Clock = std::chrono::steady_clock;

TEST(AgentEndpoint, ComesFromTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> socket;
    std::optional<std::string> url;
    Transport transport;
    std::string address;
  };
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, Transport::http, "http://127.0.0.1:48765/agent"},
      {"a URL", std::nullopt, "http://localhost:9/x", Transport::http, "http://localhost:9/x"},
      {"an empty URL is used as it is", std::nullopt, "", Transport::http, ""},
      {"an empty socket path means HTTP", "", "http://localhost:9/x", Transport::http, "http://localhost:9/x"},
      {"a socket path wins over a URL", "/tmp/agent.sock", "http://localhost:9/x", Transport::socket,
       "/tmp/agent.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv socket("REVOZO_AGENT_SOCKET", c.socket);
    ScopedEnv url("REVOZO_AGENT_URL", c.url);
    const AgentEndpoint endpoint = AgentEndpoint::fromEnvironment();
    EXPECT_EQ(endpoint.transport, c.transport);
    EXPECT_EQ(endpoint.address, c.address);
  }
}

// A peer that takes one connection, reads what arrives and never answers; it notes when the
// other side closes the connection.
class SilentPeer {
 public:
  explicit SilentPeer(Transport transport) : peer_(listen(transport), [this](int fd) { serve(fd); }) {}

  const AgentEndpoint& endpoint() const { return endpoint_; }
  bool requestArrived() const { return requestArrived_; }
  std::optional<Clock::time_point> closedAt() const {
    const auto at = closedAt_.load();
    return at == Clock::time_point{} ? std::nullopt : std::optional(at);
  }

 private:
  int listen(Transport transport) {
    if (transport == Transport::socket) {
      const std::string path = folder_.path() + "/agent.sock";
      endpoint_ = AgentEndpoint{transport, path};
      return testing::unixListener(path);
    }
    int port = 0;
    const int listener = testing::loopbackListener(&port);
    endpoint_ = AgentEndpoint{transport, "http://127.0.0.1:" + std::to_string(port) + "/agent"};
    return listener;
  }

  void serve(int connection) {
    char buffer[4096];
    for (;;) {
      pollfd readable{connection, POLLIN, 0};
      if (::poll(&readable, 1, 10'000) != 1) break;
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n > 0) {
        requestArrived_ = true;
        continue;
      }
      if (n == 0 || errno == ECONNRESET) closedAt_ = Clock::now();
      break;
    }
  }

  testing::TempDir folder_;
  AgentEndpoint endpoint_;
  std::atomic<bool> requestArrived_{false};
  std::atomic<Clock::time_point> closedAt_{};
  testing::StandInPeer peer_;  // last: its thread uses everything above
};

class StoppingAgentCalls : public testing::TransportTest, public ::testing::WithParamInterface<Transport> {};

// Stopped while it waits for the agent, long before any limit, an exchange ends within 100 ms:
// the connection is closed, and the completion gets a stopped outcome on the queue, once.
TEST_P(StoppingAgentCalls, AnExchangeInProgressEndsWithinATenthOfASecond) {
  SilentPeer peer(GetParam());
  const std::shared_ptr<StopSignal> stop = startCall(peer.endpoint(), agentRequest("ping"), AgentLimits{20s, 25s});
  ASSERT_TRUE(stop);
  const auto deadline = Clock::now() + 5s;
  while (!peer.requestArrived() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(peer.requestArrived());
  std::this_thread::sleep_for(50ms);  // the exchange is waiting for the answer by now

  const auto stopped = Clock::now();
  queue().post([stop] { stop->stop(); });
  ASSERT_TRUE(waitForDeliveries(1, 5s));
  const Delivery delivery = deliveries()[0];
  EXPECT_TRUE(delivery.stopped);
  EXPECT_FALSE(delivery.reply);
  EXPECT_FALSE(delivery.error);
  EXPECT_TRUE(delivery.onQueueThread);
  EXPECT_LT(delivery.at - stopped, 100ms);
  while (!peer.closedAt() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(peer.closedAt()) << "the agent never saw its connection closed";
  EXPECT_LT(*peer.closedAt() - stopped, 100ms);

  drainQueue();
  EXPECT_EQ(deliveries().size(), 1u);
}

// A call stopped before its exchange has begun never reaches the agent; a stop after the end
// changes nothing; and the next call on the lane is not disturbed by either.
TEST_P(StoppingAgentCalls, StopsBeforeTheBeginningOrAfterTheEndAreHarmless) {
  SilentPeer peer(GetParam());
  const AgentEndpoint endpoint = GetParam() == Transport::socket
                                     ? AgentEndpoint{Transport::socket, agent().socketPath()}
                                     : AgentEndpoint{Transport::http, agent().url()};
  // The lane is kept busy while the first call is started and stopped behind it.
  std::promise<void> release;
  SerialQueue* lane = ioLane();
  ASSERT_NE(lane, nullptr);
  lane->post([held = release.get_future().share()] { held.wait(); });
  const std::shared_ptr<StopSignal> early = startCall(peer.endpoint(), agentRequest("ping"));
  early->stop();
  release.set_value();
  ASSERT_TRUE(waitForDeliveries(1, 5s));
  EXPECT_TRUE(deliveries()[0].stopped);
  EXPECT_FALSE(peer.requestArrived());

  const std::shared_ptr<StopSignal> done = startCall(endpoint, agentRequest("ping"));
  ASSERT_TRUE(waitForDeliveries(2, 5s));
  expectReply(deliveries()[1], R"({"ok":true})");
  done->stop();
  const Delivery next = callAndWait(endpoint, agentRequest("ping"), AgentLimits{2s, 3s});
  expectReply(next, R"({"ok":true})");
  EXPECT_EQ(agent().received().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Transports, StoppingAgentCalls, ::testing::Values(Transport::socket, Transport::http),
                         [](const auto& info) { return info.param == Transport::socket ? "socket" : "http"; });

}  // namespace
}  // namespace revozo
