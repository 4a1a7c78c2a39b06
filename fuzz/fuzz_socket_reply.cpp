// The agent's whole answer, length field included, sent by a peer on a Unix-domain socket to the
// socket transport's exchange: the peer reads the request frame, sends the input, shuts its end
// for writing and waits for the transport to let go. The outcome must be the one the frame calls
// for; the transport must close its socket: the peer sees it go, and the process holds as many
// descriptors afterwards as before. The outcome then goes on to a reply line, through a message
// processor as in the server.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "bridge/socket_transport.hpp"
#include "fuzz_support.hpp"
#include "platform/io_lane.hpp"
#include "support/agent_reply_processor.hpp"
#include "support/capturing_output.hpp"

namespace revozo::fuzz {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGeneric = "Could not communicate with the Revozo agent socket.";
constexpr const char* kBadLength = "Revozo agent returned an invalid response length.";
constexpr std::string_view kRequest = R"({"command":"ping","arguments":{}})";

// Claimed lengths above this and up to the limit are all the same case, a payload cut short,
// and each costs an allocation of that size first; under AddressSanitizer one of 8 MiB takes
// tens of milliseconds, which would leave the fuzzer little time for anything else. The unit
// tests cover the limit itself.
constexpr std::uint32_t kLargestClaimTried = 1 << 20;

std::uint32_t lengthField(std::string_view answer) {
  const auto* field = reinterpret_cast<const unsigned char*>(answer.data());
  return (std::uint32_t{field[0]} << 24) | (std::uint32_t{field[1]} << 16) | (std::uint32_t{field[2]} << 8) |
         std::uint32_t{field[3]};
}

std::size_t descriptorCount() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    static_cast<void>(entry);
    ++count;
  }
  return count;
}

// The agent's side: a listener in a folder of its own, and a thread that serves one connection
// per input for the whole run. The fuzzer's thread hands it the answer before the exchange and
// takes its report after; the peer reads the answer only in between.
class AnsweringPeer {
 public:
  struct Report {
    bool requestWasOneFrame = false;
    bool sawTheTransportLeave = false;
  };

  AnsweringPeer() {
    char folder[] = "/tmp/rvzfXXXXXX";
    if (!::mkdtemp(folder)) fail("mkdtemp", std::strerror(errno));
    folder_ = folder;
    path_ = folder_ + "/agent.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0) {
      fail("the peer cannot listen", std::strerror(errno));
    }
    std::thread([this] { serve(); }).detach();
  }

  const std::string& path() const { return path_; }

  void answerNextWith(std::string_view answer) {
    std::lock_guard lock(mutex_);
    answer_ = answer;
    served_ = false;
  }

  Report waitUntilServed() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 10s, [this] { return served_; })) fail("the transport never reached the peer");
    return report_;
  }

  // The listener's file and folder; the thread and the listener go with the process.
  void removeFiles() const {
    ::unlink(path_.c_str());
    ::rmdir(folder_.c_str());
  }

 private:
  static bool readExactly(int fd, char* buffer, std::size_t count) {
    while (count > 0) {
      const ssize_t n = ::recv(fd, buffer, count, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer += n;
      count -= static_cast<std::size_t>(n);
    }
    return true;
  }

  static bool readsTheRequestFrame(int fd) {
    char frame[4 + kRequest.size()];
    return readExactly(fd, frame, sizeof frame) && lengthField(std::string_view(frame, 4)) == kRequest.size() &&
           std::string_view(frame + 4, kRequest.size()) == kRequest;
  }

  // A transport that closes with the answer partly unread resets the connection instead of
  // ending it; either way it has let go. Nothing more comes from it after the request.
  static bool seesTheTransportLeave(int fd) {
    char byte;
    for (;;) {
      const ssize_t n = ::recv(fd, &byte, 1, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  void serve() {
    for (;;) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) {
        if (errno == EINTR) continue;
        fail("accept", std::strerror(errno));
      }
      // Waits that a broken transport would leave hanging give up instead.
      const timeval patience{5, 0};
      ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
      std::string_view answer;
      {
        std::lock_guard lock(mutex_);
        answer = answer_;
      }
      Report report;
      report.requestWasOneFrame = readsTheRequestFrame(connection);
      // A transport that refuses the length stops reading, and may close while this is sent.
      for (std::string_view left = answer; !left.empty();) {
        const ssize_t n = ::send(connection, left.data(), left.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        left.remove_prefix(static_cast<std::size_t>(n));
      }
      ::shutdown(connection, SHUT_WR);
      report.sawTheTransportLeave = seesTheTransportLeave(connection);
      ::close(connection);
      {
        std::lock_guard lock(mutex_);
        report_ = report;
        served_ = true;
      }
      changed_.notify_all();
    }
  }

  std::string folder_;
  std::string path_;
  int listener_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string_view answer_;
  bool served_ = true;
  Report report_;
};

// Made once and kept for the run: its thread outlives every input.
AnsweringPeer* peer = nullptr;

void expectError(const AgentOutcome& outcome, std::string_view text, std::string_view rule) {
  require(!outcome.reply && outcome.error && outcome.error->text() == text, rule,
          outcome.error ? outcome.error->text() : "(no error)");
}

void checkAnswer(std::string_view answer) {
  if (answer.size() >= 4 && lengthField(answer) > kLargestClaimTried && lengthField(answer) <= kMaxFramePayload) {
    return;
  }
  const std::size_t descriptorsBefore = descriptorCount();
  peer->answerNextWith(answer);
  const StopSignal stop;
  AgentOutcome outcome = exchangeOverSocket(peer->path(), kRequest, AgentLimits{5000ms, 5000ms}, stop);
  const AnsweringPeer::Report report = peer->waitUntilServed();
  require(report.requestWasOneFrame, "the request goes out as one frame");
  require(report.sawTheTransportLeave, "the transport closes its socket");
  require(descriptorCount() == descriptorsBefore, "the exchange leaves the descriptors as it found them");

  // What the frame calls for.
  std::optional<json::value> expected;
  JsonError parseError;
  if (answer.size() < 4) {
    expectError(outcome, kGeneric, "a length field cut short is a broken connection");
  } else {
    const std::uint32_t length = lengthField(answer);
    if (length == 0 || length > kMaxFramePayload) {
      expectError(outcome, kBadLength, "a zero or oversized length is refused");
    } else if (answer.size() - 4 < length) {
      expectError(outcome, kGeneric, "a payload cut short is a broken connection");
    } else {
      require(outcome.reply && !outcome.error && *outcome.reply == answer.substr(4, length),
              "a whole frame delivers its payload as it came, and nothing after it");
      expected = parseJsonContainer(*outcome.reply, &parseError);
    }
  }

  // And on to the reply line, as the server does.
  revozo::testing::CapturingOutput output;
  const bool delivered = expected.has_value();
  const bool gotBytes = outcome.reply.has_value();
  revozo::testing::AgentReplyProcessor(output).call(json::value(1), std::move(outcome.reply), std::move(outcome.error));
  const auto lines = output.lines();
  require(lines.size() == 1 && output.diagnostics().empty(), "one reply line per tool call");
  const ToolResult result = checkToolResult(checkReplyLine(lines[0], json::value(1)), lines[0]);
  if (delivered) {
    checkReplyText(result, *expected, lines[0]);
  } else {
    require(result.isError, "a failed call is an error result", lines[0]);
    require(!gotBytes || result.text == parseError.description, "an unreadable payload shows the reader's description",
            lines[0]);
  }
}

}  // namespace
}  // namespace revozo::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The wake pipe every bounded wait includes is made on first use and kept: made here, it is
  // there before the first descriptor count.
  revozo::ioLaneWakeDescriptor();
  revozo::fuzz::peer = new revozo::fuzz::AnsweringPeer();
  std::atexit([] { revozo::fuzz::peer->removeFiles(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  revozo::fuzz::checkAnswer(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
