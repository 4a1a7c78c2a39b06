// Resource figures of a running process, for end-to-end reliability tests: resident memory,
// its peak, open descriptors and threads.
#pragma once

#include <optional>

namespace revozo::testing {

struct ProcessStats {
  long rssKiB = 0;   // resident set size now
  long hwmKiB = 0;   // the highest resident set size so far
  int openFds = 0;   // open file descriptors
  int threads = 0;   // threads (tasks) of the process
};

// The figures of process `pid`, or nullopt where the platform does not expose them (or the
// process is gone). Tests that need them skip themselves on nullopt.
std::optional<ProcessStats> readProcessStats(int pid);

}  // namespace revozo::testing
