// The discovery probe's short-lived server: what answering it costs, and how it goes.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/json_match.hpp"
#include "support/process_stats.hpp"
#include "support/server_process.hpp"
#include "support/test_lines.hpp"

namespace revozo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Footprint {
  int threads = 0;
  int openFds = 0;
  std::set<std::string> libraries;  // the shared objects mapped into the process
};

// The shared objects in /proc/PID/maps; empty where there is no such file.
std::set<std::string> mappedLibraries(int pid) {
  std::set<std::string> libraries;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    const std::size_t path = line.find('/');
    if (path != std::string::npos && line.find(".so", path) != std::string::npos) libraries.insert(line.substr(path));
  }
  return libraries;
}

// Starts a server, sends `request`, and once its reply is in, takes the server's footprint and
// ends it with SIGTERM, as a host disposing of a probe server does. Nothing when no process
// figures could be read.
std::optional<Footprint> footprintAfter(const std::string& request, const std::string& replyMember) {
  ServerProcess server;
  EXPECT_TRUE(server.send(request));
  const std::optional<std::string> reply = server.readLine(10s);
  EXPECT_TRUE(reply && parse(*reply).as_object().contains(replyMember)) << reply.value_or("(no reply)");
  // The least of a few readings: a runtime under the sanitizers may hold a descriptor of its own
  // for a moment, which is not the server's.
  std::optional<Footprint> footprint;
  for (int reading = 0; reading < 3; ++reading) {
    if (reading > 0) std::this_thread::sleep_for(20ms);
    const std::optional<ProcessStats> stats = readProcessStats(server.pid());
    if (!stats) break;
    if (!footprint) footprint = Footprint{stats->threads, stats->openFds, mappedLibraries(server.pid())};
    footprint->threads = std::min(footprint->threads, stats->threads);
    footprint->openFds = std::min(footprint->openFds, stats->openFds);
  }

  const auto killed = Clock::now();
  ::kill(server.pid(), SIGTERM);
  const ServerResult result = server.wait(5s);
  EXPECT_EQ(result.termSignal, SIGTERM);
  EXPECT_LT(Clock::now() - killed, 1s) << "the server outlived SIGTERM";
  EXPECT_EQ(result.stdoutText, "");
  EXPECT_EQ(result.stderrText, "");
  return footprint;
}

// A host that probes with server/discover starts a second server just for that and ends it soon
// after. Answering the probe starts nothing that answering "initialize" does not: no thread (the
// I/O lane waits for the first tool call), no descriptor, no library (the HTTP client library
// waits for the first HTTP call).
TEST(DiscoveryProbe, CostsNoMoreThanTheHandshake) {
  if (std::getenv("REVOZO_SERVER_WRAPPER")) GTEST_SKIP() << "the figures would be the wrapper's";
  const std::optional<Footprint> handshake =
      footprintAfter(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})" "\n",
                     "result");
  const std::optional<Footprint> probe = footprintAfter(
      R"({"jsonrpc":"2.0","id":"discover-1","method":"server/discover","params":{)" + statelessMeta() + "}}\n", "result");
  if (!kProcessStatsAvailable) GTEST_SKIP() << "no process figures on this platform";
  ASSERT_TRUE(handshake && probe) << "no figures of the server";
  EXPECT_EQ(probe->threads, handshake->threads);
  EXPECT_EQ(probe->openFds, handshake->openFds);
  EXPECT_EQ(probe->libraries, handshake->libraries);
  for (const std::string& library : probe->libraries) {
    EXPECT_EQ(library.find("libcurl"), std::string::npos) << library;
  }
}

}  // namespace
}  // namespace revozo::testing
