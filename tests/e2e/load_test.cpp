// Load and soak through the real binary: a deep backlog of queued lines, long runs of calls,
// very large input lines and replies at the frame limit. The server's memory, descriptors and
// threads are read from outside the process and reported as figures (test properties and
// standard output); the assertions are generous bounds that a leak or a lost message would
// break, never durations.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.hpp"
#include "support/fake_agent.hpp"
#include "support/json_match.hpp"
#include "support/process_stats.hpp"
#include "support/server_process.hpp"
#include "support/test_lines.hpp"

namespace revozo::testing {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentMemoryIsBounded = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kResidentMemoryIsBounded = false;
#else
constexpr bool kResidentMemoryIsBounded = true;
#endif
#else
constexpr bool kResidentMemoryIsBounded = true;
#endif

namespace {

using namespace std::chrono_literals;

constexpr long kMiB = 1024;  // in KiB, the unit of the process figures

ServerOptions optionsFor(Transport transport, const FakeAgent& agent) {
  ServerOptions options = serverOptionsFor(transport, agent);
  options.timeout = 120s;
  return options;
}

// A figure, as a test property and on standard output.
void report(const std::string& name, long long value) {
  ::testing::Test::RecordProperty(name, std::to_string(value));
  std::cout << "[ figure   ] " << name << " = " << value << std::endl;
}

void reportStats(const std::string& prefix, const ProcessStats& stats) {
  report(prefix + "_rss_kib", stats.rssKiB);
  report(prefix + "_hwm_kib", stats.hwmKiB);
  report(prefix + "_fds", stats.openFds);
  report(prefix + "_threads", stats.threads);
}

void expectCleanExit(ServerProcess& server) {
  server.closeInput();
  const ServerResult result = server.wait(60s);
  EXPECT_EQ(result.termSignal, 0);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.stdoutText, "");
}

// ---- A deep backlog --------------------------------------------------------------------------

// While one call waits for its agent, 100,000 more lines arrive and queue up inside the
// server. All are answered in order once the call ends, and the memory they took is given back.
// A second backlog of the same size tells retained memory from leaked memory: it must fit in
// what the first one left.
TEST(Load, HundredThousandLinesQueuedBehindASlowCall) {
  constexpr int kLines = 100'000;
  FakeAgent agent;
  ServerProcess server(optionsFor(Transport::socket, agent));

  // The baseline is the server after its first few replies, with every path warmed up.
  server.send(R"({"jsonrpc":"2.0","id":"a","method":"initialize"})" "\n"
              R"({"jsonrpc":"2.0","id":"b","method":"tools/list"})" "\n" +
              callLine(R"("c")") + R"({"jsonrpc":"2.0","id":"d","method":"load/noop"})" "\n");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(server.readLine(10s));
  if (!kProcessStatsAvailable) GTEST_SKIP() << "no process figures on this platform";
  const auto baseline = readProcessStats(server.pid());
  ASSERT_TRUE(baseline) << "no figures of the server";
  reportStats("baseline", *baseline);

  std::string lines;
  lines.reserve(static_cast<std::size_t>(kLines) * 64);
  for (int i = 1; i <= kLines; ++i) {
    lines += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"load/noop"})" "\n";
  }
  report("backlog_input_bytes", static_cast<long long>(lines.size()));

  // One backlog behind one slow call; returns the figures once everything is answered.
  auto backlog = [&](const std::string& round) -> std::optional<ProcessStats> {
    AgentScript slow = replyWith(R"({"ok":true,"slow":true})");
    slow.delayBeforeReply = 3s;
    agent.enqueue(slow);
    const std::size_t before = agent.received().size();
    server.send(callLine(R"("slow")"));
    EXPECT_TRUE(agent.waitForRequests(before + 1, 10s));
    EXPECT_TRUE(server.send(lines));
    // Every line must have been written while the call was still outstanding.
    EXPECT_FALSE(server.readLine(50ms)) << "the agent answered before all lines were written";
    if (const auto queued = readProcessStats(server.pid())) reportStats(round + "_queued", *queued);

    const auto first = server.readLine(20s);
    if (!first) {
      ADD_FAILURE() << "no reply to the slow call";
      return std::nullopt;
    }
    const auto slowResult = toolResultOf(*first, json::value("slow"));
    if (!slowResult) return std::nullopt;
    EXPECT_FALSE(slowResult->isError);
    EXPECT_TRUE(JsonTextEquals(slowResult->text, R"({"ok":true,"slow":true})"));
    for (int i = 1; i <= kLines; ++i) {
      const auto line = server.readLine(20s);
      const std::string expected = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                                   R"(,"error":{"code":-32601,"message":"Unknown method: load/noop"}})";
      const auto match = line ? JsonTextEquals(*line, expected) : ::testing::AssertionFailure() << "missing";
      if (!match) {
        ADD_FAILURE() << "reply " << i << ": " << match.message();
        return std::nullopt;
      }
    }
    // The memory is handed back once the server has been quiet for a moment after the backlog:
    // give it a few.
    auto drained = readProcessStats(server.pid());
    for (int wait = 0; wait < 120 && drained && drained->rssKiB > 2 * baseline->rssKiB; ++wait) {
      std::this_thread::sleep_for(50ms);
      drained = readProcessStats(server.pid());
    }
    if (drained) reportStats(round + "_drained", *drained);
    return drained;
  };

  const auto first = backlog("first");
  ASSERT_TRUE(first);
  const auto second = backlog("second");
  ASSERT_TRUE(second);
  // Nothing of the first backlog is kept: the second one reuses its memory.
  EXPECT_LE(second->rssKiB, first->rssKiB + 4 * kMiB);
  // And the memory goes back to the system once the backlog is gone.
  EXPECT_LE(first->rssKiB, 2 * baseline->rssKiB) << "the drained backlog's memory stayed with the process";
  expectCleanExit(server);
}

// ---- Long runs of calls ----------------------------------------------------------------------

class SequentialCalls : public ::testing::TestWithParam<Transport> {};
INSTANTIATE_TEST_SUITE_P(Transports, SequentialCalls, ::testing::Values(Transport::http, Transport::socket),
                         transportName);

// One call at a time, 10,000 times: descriptors, threads and memory do not accumulate; a call
// keeps nothing once it has been answered.
TEST_P(SequentialCalls, TenThousandCallsKeepTheServerFlat) {
  constexpr int kCalls = 10'000;
  constexpr int kEarly = 1'000;
  const std::string body = R"({"ok":true,"items":[{"uid":"p1","title":"Home"},{"uid":"p2","title":"About"}]})";
  FakeAgent agent;
  agent.setDefaultScript(replyWith(body));
  ServerProcess server(optionsFor(GetParam(), agent));
  if (!kProcessStatsAvailable) GTEST_SKIP() << "no process figures on this platform";

  std::optional<ProcessStats> early, late;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 1; i <= kCalls; ++i) {
    ASSERT_TRUE(server.send(callLine(std::to_string(i), "revozo_ping", R"({"n":)" + std::to_string(i) + "}")));
    const auto line = server.readLine(20s);
    ASSERT_TRUE(line) << "no reply to call " << i;
    const auto result = toolResultOf(*line, json::value(i));
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->isError) << result->text;
    if (i == kEarly) early = readProcessStats(server.pid());
    if (i == kCalls) late = readProcessStats(server.pid());
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_TRUE(early && late);
  EXPECT_EQ(agent.received().size(), static_cast<std::size_t>(kCalls));

  reportStats("after_1000", *early);
  reportStats("after_10000", *late);
  const long long growthBytes = (late->rssKiB - early->rssKiB) * 1024LL;
  const long long perCall = growthBytes / (kCalls - kEarly);
  report("rss_growth_bytes", growthBytes);
  report("rss_growth_per_call_bytes", perCall);
  report("run_ms", took.count());

  EXPECT_LE(late->openFds, early->openFds);
  EXPECT_LE(late->threads, early->threads);
  // Far below even the smallest record kept per call.
  EXPECT_LT(perCall, 64);
  expectCleanExit(server);
}

// ---- Very large input lines ------------------------------------------------------------------

// A 50 MiB call reaches the agent over HTTP byte for byte (over the socket the 8 MiB frame limit
// keeps it in the server, which the bridge tests show). A 50 MiB line that is not JSON gets one
// diagnostic, and the line after it is answered.
TEST(Load, FiftyMebibyteLines) {
  const std::string blob(50u << 20, 'b');
  const std::string bigCall = callLine("1", "revozo_ping", R"({"blob":")" + blob + "\"}");
  const std::string brokenLine = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"revozo_ping",)"
                                 R"("arguments":{"blob":")" + blob + "\n";  // the string never ends
  const std::string expectedRequest = R"({"command":"ping","arguments":{"blob":")" + blob + "\"}}";

  FakeAgent agent;
  ServerProcess server(optionsFor(Transport::http, agent));
  ASSERT_TRUE(server.send(bigCall));
  const auto line = server.readLine(60s);
  ASSERT_TRUE(line);
  EXPECT_EQ(toolResultOf(*line, json::value(1)), (ToolResult{"{\n  \"ok\": true\n}", false}));
  const auto requests = agent.received();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].body == expectedRequest)
      << "the request body (" << requests[0].body.size() << " bytes) differs from the call's arguments";

  ASSERT_TRUE(server.send(brokenLine));
  ASSERT_TRUE(server.send(requestLine("3", "tools/list")));
  const auto next = server.readLine(60s);
  ASSERT_TRUE(next);
  EXPECT_NE(next->find(R"("id":3)"), std::string::npos) << next->substr(0, 200);
  EXPECT_NE(next->find(R"("tools")"), std::string::npos) << next->substr(0, 200);
  if (const auto stats = readProcessStats(server.pid())) reportStats("fifty_mib_http", *stats);

  server.closeInput();
  const ServerResult end = server.wait(60s);
  EXPECT_EQ(end.exitStatus, 0);
  EXPECT_EQ(end.stdoutText, "");
  const auto diagnostics = splitLines(end.stderrText);
  ASSERT_EQ(diagnostics.size(), 1u) << end.stderrText.substr(0, 500);
  EXPECT_EQ(diagnostics[0].rfind("revozo-mcp: invalid JSON-RPC request: ", 0), 0u) << diagnostics[0];
  // The diagnostic names the problem; it does not echo the line.
  EXPECT_LT(diagnostics[0].size(), 1000u);
}

// ---- Replies at the frame limit --------------------------------------------------------------

// A JSON object of exactly `size` bytes, with strings that need escaping, numbers, literals and
// nesting, so that the pretty-printed and escaped text has work to do.
std::string replyOfExactSize(int call, std::size_t size) {
  const std::string item = R"({"title":"Page \"\u00e9\" \\ line\nnext \ud83d\ude00","n":-1.5e3,"flags":[true,false,null]})";
  std::string body = R"({"ok":true,"call":)" + std::to_string(call) + R"(,"items":[)";
  const std::string close = R"(],"pad":")";
  const std::size_t ending = close.size() + 2;  // and the pad's closing quote and brace
  bool firstItem = true;
  while (body.size() + item.size() + 1 + ending < size) {
    if (!firstItem) body += ',';
    body += item;
    firstItem = false;
  }
  body += close;
  body += std::string(size - body.size() - 2, 'x');
  body += "\"}";
  return body;
}

class LargeReplies : public ::testing::TestWithParam<Transport> {};
INSTANTIATE_TEST_SUITE_P(Transports, LargeReplies, ::testing::Values(Transport::http, Transport::socket),
                         transportName);

// Twenty replies of exactly 8,388,608 bytes back to back: each text parses back to the agent's
// reply, and memory does not grow with every reply.
TEST_P(LargeReplies, TwentyRepliesOfEightMebibytes) {
  constexpr int kCalls = 20;
  constexpr int kWarm = 5;
  constexpr std::size_t kSize = 8'388'608;
  FakeAgent agent;
  std::vector<std::string> bodies;
  for (int i = 1; i <= kCalls; ++i) {
    bodies.push_back(replyOfExactSize(i, kSize));
    ASSERT_EQ(bodies.back().size(), kSize);
    agent.enqueue(replyWith(bodies.back()));
  }
  ServerProcess server(optionsFor(GetParam(), agent));
  std::optional<ProcessStats> warm, last;
  std::size_t longestLine = 0;
  for (int i = 1; i <= kCalls; ++i) {
    ASSERT_TRUE(server.send(callLine(std::to_string(i))));
    const auto line = server.readLine(60s);
    ASSERT_TRUE(line) << "no reply to call " << i;
    longestLine = std::max(longestLine, line->size());
    const auto result = toolResultOf(*line, json::value(i));
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->isError) << result->text.substr(0, 200);
    EXPECT_TRUE(JsonTextEquals(result->text, bodies[static_cast<std::size_t>(i - 1)])) << "call " << i;
    if (i == kWarm) warm = readProcessStats(server.pid());
    if (i == kCalls) last = readProcessStats(server.pid());
  }
  if (!kProcessStatsAvailable) GTEST_SKIP() << "no process figures on this platform";
  ASSERT_TRUE(warm && last) << "no figures of the server";
  reportStats("after_5", *warm);
  reportStats("after_20", *last);
  report("longest_reply_line_bytes", static_cast<long long>(longestLine));
  // Fifteen more replies of 8 MiB each would add well over 100 MiB if any of them stayed.
  // AddressSanitizer holds what is freed in quarantine, so the bound says nothing there.
  if (!kResidentMemoryIsBounded) GTEST_SKIP() << "freed memory stays resident under AddressSanitizer";
  EXPECT_LE(last->rssKiB, warm->rssKiB + 32 * kMiB);
  expectCleanExit(server);
}

}  // namespace
}  // namespace revozo::testing
