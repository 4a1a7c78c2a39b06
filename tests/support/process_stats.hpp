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

// Whether the platform exposes the figures: Linux does, under /proc; others (macOS among them)
// do not. Tests that need the figures skip where it is false, and fail where a reading is missing.
#if defined(__linux__)
inline constexpr bool kProcessStatsAvailable = true;
#else
inline constexpr bool kProcessStatsAvailable = false;
#endif

// The figures of process `pid`; nullopt where the platform does not expose them, or when they
// cannot be read (the process is gone).
std::optional<ProcessStats> readProcessStats(int pid);

}  // namespace revozo::testing
