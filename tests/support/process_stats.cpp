// Process figures, read from /proc where the platform has it.
#include "support/process_stats.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

#if defined(__linux__)
#include <dirent.h>
#endif

namespace revozo::testing {

// ---- Platform differences, kept here --------------------------------------------------------
// Linux exposes the figures under /proc; other platforms (macOS among them) report none.
#if defined(__linux__)
namespace {

// Entries of a /proc folder other than "." and "..", or -1 when it cannot be read.
int countEntries(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace

std::optional<ProcessStats> readProcessStats(int pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream status(base + "/status");
  if (!status) return std::nullopt;
  ProcessStats stats;
  bool haveRss = false, haveHwm = false;
  for (std::string line; std::getline(status, line);) {
    // Lines read "VmRSS:\t    1234 kB".
    if (line.rfind("VmRSS:", 0) == 0) {
      stats.rssKiB = std::strtol(line.c_str() + 6, nullptr, 10);
      haveRss = true;
    } else if (line.rfind("VmHWM:", 0) == 0) {
      stats.hwmKiB = std::strtol(line.c_str() + 6, nullptr, 10);
      haveHwm = true;
    }
  }
  stats.openFds = countEntries(base + "/fd");
  stats.threads = countEntries(base + "/task");
  if (!haveRss || !haveHwm || stats.openFds < 0 || stats.threads < 0) return std::nullopt;
  return stats;
}
#else
std::optional<ProcessStats> readProcessStats(int) { return std::nullopt; }
#endif
// ---------------------------------------------------------------------------------------------

}  // namespace revozo::testing
