// The ground both agent transport tests stand on: a message queue running on a thread of its
// own, a completion that records every delivery, a fake agent on demand, and a teardown after
// which no exchange can still post to the queue. Test bodies run on the test's thread;
// recorded completions run wherever the transport calls them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/agent_error.hpp"
#include "bridge/agent_call.hpp"
#include "platform/json.hpp"
#include "platform/serial_queue.hpp"
#include "support/fake_agent.hpp"

namespace revozo::testing {

// One call of a recording completion.
struct Delivery {
  std::optional<std::string> reply;  // the agent's bytes, as delivered
  std::optional<MCPAgentError> error;
  bool stopped = false;
  bool onQueueThread = false;
  std::chrono::steady_clock::time_point at;
};

// Sets or removes an environment variable for one scope; the old value comes back after it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// {"command": command, "arguments": arguments}, the shape of every agent request.
json::object agentRequest(std::string command, json::object arguments = {});
// The compact text the transports send for `object`.
std::string compactText(const json::object& object);

// A TCP listener on a free loopback port, which it stores in `port`.
int loopbackListener(int* port);
// A listener on a Unix-domain socket at `path`, with room for `backlog` connections nobody has
// accepted yet.
int unixListener(const std::string& path, int backlog = 4);

// A peer on a listener the test made (loopbackListener, unixListener), for what the fake agent
// cannot do: never accept, answer at a moment of its own choosing, or watch how the other side
// leaves the connection. With `serve`, a thread of its own accepts the first connection within
// 10 s, runs `serve` with it and closes it; reads and writes on it give up after 10 s, so that a
// broken transport fails the test instead of hanging it. Without `serve`, nothing is accepted.
// The peer itself allocates nothing while it serves.
class StandInPeer {
 public:
  using Serve = std::function<void(int connection)>;
  explicit StandInPeer(int listener, Serve serve = nullptr);
  // Stops accepting, waits for `serve` to return and closes the listener.
  ~StandInPeer();
  StandInPeer(const StandInPeer&) = delete;
  StandInPeer& operator=(const StandInPeer&) = delete;

  // Waits until `serve` has returned, or until no connection came in time.
  void finish();

  static bool readExactly(int fd, std::string& out, std::size_t count);
  static bool sendAll(int fd, std::string_view bytes);

 private:
  int listener_;
  std::thread thread_;
};

// Threads and open descriptors of this process, as Linux lists them.
std::size_t threadCount();
std::size_t descriptorCount();
// Waits until `count()` is at most `target`, for at most `timeout`; returns the last count.
std::size_t settleTo(const std::function<std::size_t()>& count, std::size_t target,
                     std::chrono::milliseconds timeout);

class TransportTest : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;

  void SetUp() override;
  // Ends the agent first, so that a call still waiting on it ends too, and waits for the I/O
  // lane that runs every exchange to fall idle. Only then does the queue stop. A call that never
  // ends fails the test, and its queue is kept for the rest of the run.
  void TearDown() override;

  SerialQueue& queue() { return *queue_; }

  // Started on first use; gone after releaseAgent() or teardown.
  FakeAgent& agent();
  void releaseAgent() { agent_.reset(); }

  TransportCompletion recordingCompletion();
  // Starts one call on the message queue, as the product does, with the recording completion;
  // returns its stop signal.
  std::shared_ptr<StopSignal> startCall(AgentEndpoint endpoint, json::object request, AgentLimits limits = {});
  // startCall, then its one delivery, which must come on the queue.
  Delivery callAndWait(AgentEndpoint endpoint, json::object request, AgentLimits limits = {});
  bool waitForDeliveries(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<Delivery> deliveries();
  // The deliveries so far, which are then forgotten.
  std::vector<Delivery> takeDeliveries();
  // Returns once everything posted to the queue so far has run.
  void drainQueue();

  // The agent's bytes are handed on exactly as they arrived, whatever they hold.
  static void expectReply(const Delivery& delivery, std::string_view bytes);
  // No reply, and an error whose text is `text`: what the assistant is shown.
  static void expectError(const Delivery& delivery, std::string_view text);

 private:
  std::unique_ptr<SerialQueue> queue_ = std::make_unique<SerialQueue>();
  std::thread queueThread_;
  std::thread::id queueThreadId_;  // set before any call starts, read by the completions
  std::unique_ptr<FakeAgent> agent_;
  std::mutex mutex_;
  std::condition_variable delivered_;
  std::vector<Delivery> deliveries_;
};

}  // namespace revozo::testing
