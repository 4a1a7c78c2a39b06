// The ground both agent transport tests stand on.
#include "support/transport_fixture.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/io_lane.hpp"
#include "platform/json_writer.hpp"

namespace revozo::testing {

namespace {

using namespace std::chrono_literals;

std::size_t entriesIn(const char* directory) {
  std::size_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

// Every exchange runs on the one I/O lane, one after another, so a job queued behind them runs
// only once each has returned, its post to the queue included.
bool ioLaneFallsIdle(std::chrono::milliseconds timeout) {
  auto reached = std::make_shared<std::promise<void>>();
  std::future<void> idle = reached->get_future();
  SerialQueue* lane = ioLane();
  if (!lane) return true;  // no lane, so nothing runs on one
  lane->post([reached] { reached->set_value(); });
  return idle.wait_for(timeout) == std::future_status::ready;
}

}  // namespace

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

json::object agentRequest(std::string command, json::object arguments) {
  json::object request;
  request["command"] = std::move(command);
  request["arguments"] = std::move(arguments);
  return request;
}

std::string compactText(const json::object& object) {
  std::string text;
  JsonError error;
  EXPECT_TRUE(appendCompactJson(object, text, &error));
  return text;
}

std::size_t threadCount() { return entriesIn("/proc/self/task"); }
std::size_t descriptorCount() { return entriesIn("/proc/self/fd"); }

int loopbackListener(int* port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener, 4), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return listener;
}

int unixListener(const std::string& path, int backlog) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(listener, backlog), 0);
  return listener;
}

StandInPeer::StandInPeer(int listener, Serve serve) : listener_(listener) {
  if (!serve) return;
  thread_ = std::thread([listener, serve = std::move(serve)] {
    pollfd entry{listener, POLLIN, 0};
    if (::poll(&entry, 1, 10'000) != 1) return;
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    const timeval patience{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    serve(fd);
    ::close(fd);
  });
}

StandInPeer::~StandInPeer() {
  ::shutdown(listener_, SHUT_RDWR);
  finish();
  ::close(listener_);
}

void StandInPeer::finish() {
  if (thread_.joinable()) thread_.join();
}

bool StandInPeer::readExactly(int fd, std::string& out, std::size_t count) {
  out.resize(count);
  for (std::size_t got = 0; got < count;) {
    const ssize_t n = ::recv(fd, out.data() + got, count - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool StandInPeer::sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::size_t settleTo(const std::function<std::size_t()>& count, std::size_t target,
                     std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t now = count();
  while (now > target && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    now = count();
  }
  return now;
}

void TransportTest::SetUp() {
  queueThread_ = std::thread([queue = queue_.get()] { queue->run(); });
  queueThreadId_ = queueThread_.get_id();
}

void TransportTest::TearDown() {
  agent_.reset();
  const bool idle = ioLaneFallsIdle(10s);
  queue_->stop();
  queueThread_.join();
  if (!idle) {
    ADD_FAILURE() << "an exchange was still running on the I/O lane at the end of the test";
    // It will post to this queue when it ends; kept reachable, so no leak is reported for it.
    static auto* kept = new std::vector<std::unique_ptr<SerialQueue>>();
    kept->push_back(std::move(queue_));
  }
}

FakeAgent& TransportTest::agent() {
  if (!agent_) agent_ = std::make_unique<FakeAgent>();
  return *agent_;
}

TransportCompletion TransportTest::recordingCompletion() {
  return [this](AgentOutcome outcome) {
    Delivery delivery{std::move(outcome.reply), std::move(outcome.error), outcome.stopped,
                      std::this_thread::get_id() == queueThreadId_,
                      Clock::now()};
    std::lock_guard lock(mutex_);
    deliveries_.push_back(std::move(delivery));
    delivered_.notify_all();
  };
}

std::shared_ptr<StopSignal> TransportTest::startCall(AgentEndpoint endpoint, json::object request,
                                                    AgentLimits limits) {
  std::promise<std::shared_ptr<StopSignal>> started;
  queue_->post([&] {
    TransportCompletion completion = recordingCompletion();
    started.set_value(startAgentCall(std::move(endpoint), std::move(request), completion, *queue_, limits));
  });
  return started.get_future().get();
}

Delivery TransportTest::callAndWait(AgentEndpoint endpoint, json::object request, AgentLimits limits) {
  const std::size_t before = deliveries().size();
  startCall(std::move(endpoint), std::move(request), limits);
  EXPECT_TRUE(waitForDeliveries(before + 1, limits.total + 10s));
  const std::vector<Delivery> all = deliveries();
  if (all.size() != before + 1) {
    ADD_FAILURE() << all.size() - before << " deliveries instead of one";
    return {};
  }
  EXPECT_TRUE(all[before].onQueueThread);
  return all[before];
}

bool TransportTest::waitForDeliveries(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return delivered_.wait_for(lock, timeout, [&] { return deliveries_.size() >= count; });
}

std::vector<Delivery> TransportTest::deliveries() {
  std::lock_guard lock(mutex_);
  return deliveries_;
}

std::vector<Delivery> TransportTest::takeDeliveries() {
  std::lock_guard lock(mutex_);
  return std::exchange(deliveries_, {});
}

void TransportTest::drainQueue() {
  auto drained = std::make_shared<std::promise<void>>();
  std::future<void> done = drained->get_future();
  queue_->post([drained] { drained->set_value(); });
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready) << "the message queue is held up";
}

void TransportTest::expectReply(const Delivery& delivery, std::string_view bytes) {
  EXPECT_FALSE(delivery.error) << delivery.error->text();
  EXPECT_FALSE(delivery.stopped);
  ASSERT_TRUE(delivery.reply);
  // Not EXPECT_EQ: a mismatch of megabytes would be printed whole.
  EXPECT_TRUE(*delivery.reply == bytes) << delivery.reply->size() << " bytes instead of " << bytes.size();
}

void TransportTest::expectError(const Delivery& delivery, std::string_view text) {
  EXPECT_FALSE(delivery.reply);
  EXPECT_FALSE(delivery.stopped);
  ASSERT_TRUE(delivery.error);
  EXPECT_EQ(delivery.error->text(), text);
}

}  // namespace revozo::testing
