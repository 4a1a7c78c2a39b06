// The agent's whole answer, length field included, read by the socket transport's reply code
// from one end of a Unix-domain socket pair; the input is written to the other end, which is
// then shut for writing. The outcome must be the one the frame calls for, the descriptor must
// be closed exactly once, and the outcome goes on to a reply line as in the server.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/socket_transport.hpp"
#include "bridge/tool_call.hpp"
#include "fuzz_support.hpp"
#include "support/capturing_output.hpp"

namespace revozo::fuzz {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGeneric = "Could not communicate with the Revozo agent socket.";
constexpr const char* kBadLength = "Revozo agent returned an invalid response length.";

std::atomic<int> transportCloses{0};
void countClose(int) { transportCloses.fetch_add(1); }

void expectError(const AgentOutcome& outcome, std::string_view text, std::string_view rule) {
  require(!outcome.reply && outcome.error && outcome.error->text() == text, rule,
          outcome.error ? outcome.error->text() : "(no error)");
}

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

void checkAnswer(std::string_view answer) {
  if (answer.size() >= 4 && lengthField(answer) > kLargestClaimTried && lengthField(answer) <= kMaxFramePayload) {
    return;
  }
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) fail("socketpair", std::strerror(errno));
  const int agentEnd = ends[0];
  const int transportEnd = ends[1];
  // The whole answer must fit in the socket's buffer, since nothing reads it yet; the fuzzer's
  // maximum input length keeps it well inside.
  ::fcntl(agentEnd, F_SETFL, O_NONBLOCK);
  std::string_view left = answer;
  while (!left.empty()) {
    const ssize_t n = ::send(agentEnd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("the answer does not fit in the socket buffer; lower -max_len", std::strerror(errno));
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(agentEnd, SHUT_WR);

  const int closesBefore = transportCloses.load();
  AgentOutcome outcome = detail::readAgentSocketReply(transportEnd, AgentLimits{5000ms, 5000ms});
  require(transportCloses.load() - closesBefore == 1, "the call's descriptor is closed exactly once");
  ::close(agentEnd);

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
  const MessageId id = json::value(1);
  const bool delivered = expected.has_value();
  const bool gotBytes = outcome.reply.has_value();
  finishToolCall(PendingReply(output, id), std::move(outcome.reply), std::move(outcome.error));
  const auto lines = output.lines();
  require(lines.size() == 1 && output.diagnostics().empty(), "one reply line per tool call");
  const ToolResult result = checkToolResult(checkReplyLine(lines[0], id), lines[0]);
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
  revozo::detail::setSocketCloseObserver(revozo::fuzz::countClose);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  revozo::fuzz::checkAnswer(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
