// Runs the real revozo-mcp binary as a child process for end-to-end tests: standard input,
// output and error on pipes, an environment of the test's choosing. Thread-compatible: one
// test thread drives one ServerProcess.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace revozo::testing {

struct ServerResult {
  std::string stdoutText;
  std::string stderrText;
  int exitStatus = -1;  // exit code when it exited normally, else -1
  int termSignal = 0;   // the signal that ended it, else 0
  bool timedOut = false;
};

struct ServerOptions {
  // Variables to set (value) or remove (nullopt) on top of this process's environment.
  // REVOZO_AGENT_SOCKET and REVOZO_AGENT_URL are removed unless set here.
  std::map<std::string, std::optional<std::string>> env;
  std::chrono::milliseconds timeout{20000};  // the child is killed (SIGKILL) after this
  std::string binary = REVOZO_MCP_BINARY;
  // The child's ends of its standard input, and of its standard output and error, in
  // non-blocking mode: the mode belongs to the shared open file, so a host can set it unseen.
  bool nonBlockingInput = false;
  bool nonBlockingOutput = false;
  // The child's address-space limit (RLIMIT_AS) in bytes, set as soon as it is started. Where
  // the platform cannot set another process's limit, the child starts without it.
  std::optional<std::uint64_t> addressSpaceLimit;
  // Standard descriptors (0, 1, 2) the child starts with closed instead of on its pipe.
  std::vector<int> closedDescriptors;
};

// Whether addressSpaceLimit takes effect on this platform.
bool canLimitAddressSpace();

// Writes `input` to the child's standard input, closes it, and collects everything until the
// child exits.
ServerResult runServer(const std::string& input, const ServerOptions& options = {});

// A running child that a test talks to line by line.
class ServerProcess {
 public:
  explicit ServerProcess(const ServerOptions& options = {});
  ~ServerProcess();  // kills the child if it is still running
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int pid() const;
  // Writes bytes (add "\n" yourself) to the child's standard input; false if the write failed.
  bool send(const std::string& bytes);
  // The next line of standard output without its newline, or nullopt on timeout or EOF.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  void closeInput();
  void closeOutput();  // closes our read end of the child's standard output
  // Waits for the child to exit (collecting remaining output), killing it after the timeout.
  // stdoutText holds only what readLine() has not already returned; stderrText holds all.
  ServerResult wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

 private:
  struct Impl;
  Impl* impl_;
};

// Splits text into lines (the last line may lack its newline).
std::vector<std::string> splitLines(const std::string& text);

}  // namespace revozo::testing
