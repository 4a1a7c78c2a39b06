// Starting the real binary on pipes and talking to it line by line.
#include "support/server_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace revozo::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Writing to a child that has already exited must fail with EPIPE, not end the test process.
void ignoreSigPipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

void setCloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }
void setNonblock(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Both ends close-on-exec, so that a second child spawned meanwhile holds none of them (a
// stray copy of a write end would keep the first child's standard input from ever ending).
void makePipe(int fds[2]) {
  if (::pipe(fds) != 0) throw std::runtime_error("ServerProcess: pipe failed");
  setCloexec(fds[0]);
  setCloexec(fds[1]);
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::vector<std::string> buildEnvironment(const ServerOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // The developer's own agent configuration must never leak into a test.
  vars.erase("REVOZO_AGENT_SOCKET");
  vars.erase("REVOZO_AGENT_URL");
  for (const auto& [name, value] : options.env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// REVOZO_SERVER_WRAPPER, when set, is a command that runs the server under test (revozo-mcp
// itself, not other binaries a test starts), such as "valgrind --error-exitcode=99 -q". Its
// words are split at spaces; the first is looked up in PATH.
std::vector<std::string> serverWrapper(const ServerOptions& options) {
  std::vector<std::string> words;
  const char* wrapper = std::getenv("REVOZO_SERVER_WRAPPER");
  if (!wrapper || options.binary != REVOZO_MCP_BINARY) return words;
  std::string_view rest = wrapper;
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    words.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return words;
}

}  // namespace

struct ServerProcess::Impl {
  pid_t pid = -1;
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  std::string out;  // standard output not yet handed out by readLine()
  std::string err;
  bool exited = false;
  int rawStatus = 0;
  std::chrono::milliseconds sendLimit{20000};

  void spawn(const ServerOptions& options) {
    ignoreSigPipeOnce();
    sendLimit = options.timeout;
    int in[2], outPipe[2], errPipe[2];
    makePipe(in);
    makePipe(outPipe);
    makePipe(errPipe);

    if (options.nonBlockingInput) setNonblock(in[0]);
    if (options.nonBlockingOutput) {
      setNonblock(outPipe[1]);
      setNonblock(errPipe[1]);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    for (const int fd : options.closedDescriptors) posix_spawn_file_actions_addclose(&actions, fd);

    // The child starts with default signal handling and an empty mask, whatever this test
    // process ignores or blocks (SIGPIPE in particular).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> env = buildEnvironment(options);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = options.binary;
    std::vector<std::string> words = serverWrapper(options);
    const bool wrapped = !words.empty();
    words.push_back(binary);
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    int rc = wrapped ? ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data())
                     : ::posix_spawn(&pid, binary.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    stdinFd = in[1];
    stdoutFd = outPipe[0];
    stderrFd = errPipe[0];
    if (rc != 0) {
      pid = -1;
      closeFd(stdinFd);
      closeFd(stdoutFd);
      closeFd(stderrFd);
      throw std::runtime_error("ServerProcess: cannot start " + binary + ": " + std::strerror(rc));
    }
#if defined(__linux__)
    if (options.addressSpaceLimit) {
      const rlimit limit{*options.addressSpaceLimit, *options.addressSpaceLimit};
      if (::prlimit(pid, RLIMIT_AS, &limit, nullptr) != 0) {
        throw std::runtime_error(std::string("ServerProcess: cannot limit the address space: ") + std::strerror(errno));
      }
    }
#endif
    setNonblock(stdinFd);
    setNonblock(stdoutFd);
    setNonblock(stderrFd);
  }

  // Moves whatever is available from the child's output into the buffers and, when `pending`
  // is given, as much of it as the child will take to its standard input. Waits at most
  // until `deadline` for something to happen. Returns false when nothing is left to wait for.
  bool pump(Clock::time_point deadline, std::string_view* pending) {
    pollfd fds[3];
    int count = 0;
    int outIndex = -1, errIndex = -1, inIndex = -1;
    if (stdoutFd >= 0) fds[outIndex = count++] = {stdoutFd, POLLIN, 0};
    if (stderrFd >= 0) fds[errIndex = count++] = {stderrFd, POLLIN, 0};
    if (pending && !pending->empty() && stdinFd >= 0) fds[inIndex = count++] = {stdinFd, POLLOUT, 0};
    if (count == 0) return false;
    auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (remaining < 0) remaining = 0;
    int n = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(std::min<long long>(remaining, 60000)));
    if (n < 0) return errno == EINTR;
    auto drain = [](int& fd, std::string& into) {
      char buffer[65536];
      for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
          into.append(buffer, static_cast<std::size_t>(got));
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        closeFd(fd);  // end of stream or failure
        return;
      }
    };
    if (outIndex >= 0 && fds[outIndex].revents != 0) drain(stdoutFd, out);
    if (errIndex >= 0 && fds[errIndex].revents != 0) drain(stderrFd, err);
    if (inIndex >= 0 && fds[inIndex].revents != 0) {
      ssize_t wrote = ::write(stdinFd, pending->data(), pending->size());
      if (wrote > 0) {
        pending->remove_prefix(static_cast<std::size_t>(wrote));
      } else if (wrote < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        return false;  // the child no longer reads its input
      }
    }
    return true;
  }

  bool writeAll(std::string_view bytes, Clock::time_point deadline) {
    if (stdinFd < 0) return false;
    while (!bytes.empty()) {
      if (Clock::now() >= deadline) return false;
      if (!pump(deadline, &bytes)) return false;
    }
    return true;
  }

  bool reap(bool block) {
    if (exited || pid < 0) return true;
    for (;;) {
      pid_t r = ::waitpid(pid, &rawStatus, block ? 0 : WNOHANG);
      if (r == pid) {
        exited = true;
        return true;
      }
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
  }

  void kill() {
    if (pid > 0 && !exited) ::kill(pid, SIGKILL);
  }

  ServerResult finish(Clock::time_point deadline) {
    ServerResult result;
    // Output first: a child blocked writing to a full pipe never exits on its own.
    while ((stdoutFd >= 0 || stderrFd >= 0) && Clock::now() < deadline) {
      pump(deadline, nullptr);
    }
    while (!reap(false) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!exited) {
      result.timedOut = true;
      kill();
      reap(true);
    }
    // Once it is gone, what it wrote is all in the pipes; a grandchild holding them open must
    // not stall the test, hence the short grace period.
    auto grace = Clock::now() + std::chrono::milliseconds(500);
    while ((stdoutFd >= 0 || stderrFd >= 0) && Clock::now() < grace) pump(grace, nullptr);
    closeFd(stdinFd);
    closeFd(stdoutFd);
    closeFd(stderrFd);
    result.stdoutText = std::move(out);
    result.stderrText = std::move(err);
    out.clear();
    err.clear();
    if (WIFEXITED(rawStatus)) result.exitStatus = WEXITSTATUS(rawStatus);
    if (WIFSIGNALED(rawStatus)) result.termSignal = WTERMSIG(rawStatus);
    return result;
  }

  ~Impl() {
    kill();
    reap(true);
    closeFd(stdinFd);
    closeFd(stdoutFd);
    closeFd(stderrFd);
  }
};

ServerResult runServer(const std::string& input, const ServerOptions& options) {
  auto deadline = Clock::now() + options.timeout;
  ServerProcess process(options);
  process.send(input);  // gives up at the deadline, or when the child stops reading
  process.closeInput();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return process.wait(std::max(left, std::chrono::milliseconds(0)));
}

ServerProcess::ServerProcess(const ServerOptions& options) : impl_(new Impl) {
  try {
    impl_->spawn(options);
  } catch (...) {
    delete impl_;
    throw;
  }
}

ServerProcess::~ServerProcess() { delete impl_; }

int ServerProcess::pid() const { return impl_->pid; }

bool ServerProcess::send(const std::string& bytes) {
  return impl_->writeAll(bytes, Clock::now() + impl_->sendLimit);
}

std::optional<std::string> ServerProcess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    std::size_t newline = impl_->out.find('\n');
    if (newline != std::string::npos) {
      std::string line = impl_->out.substr(0, newline);
      impl_->out.erase(0, newline + 1);
      return line;
    }
    if (impl_->stdoutFd < 0) {
      if (impl_->out.empty()) return std::nullopt;
      std::string last = std::move(impl_->out);
      impl_->out.clear();
      return last;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    impl_->pump(deadline, nullptr);
  }
}

void ServerProcess::closeInput() { closeFd(impl_->stdinFd); }

void ServerProcess::closeOutput() { closeFd(impl_->stdoutFd); }

ServerResult ServerProcess::wait(std::chrono::milliseconds timeout) {
  return impl_->finish(Clock::now() + timeout);
}

bool canLimitAddressSpace() {
#if defined(__linux__)
  return true;
#else
  return false;
#endif
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t newline = text.find('\n', start);
    if (newline == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, newline - start));
    start = newline + 1;
  }
  return lines;
}

}  // namespace revozo::testing
