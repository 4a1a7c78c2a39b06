// The fake agent: two listeners, an accept thread, and a thread per connection that plays its script.
#include "support/fake_agent.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace revozo::testing {

namespace {

// ---- Platform differences, kept here --------------------------------------------------------
// Linux suppresses the broken-pipe signal per send() and can create descriptors close-on-exec
// atomically; macOS needs a socket option and a separate fcntl.
#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

void setNoSigPipe([[maybe_unused]] int fd) {
#if defined(SO_NOSIGPIPE)
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

// Close-on-exec matters: test processes spawn the server while the agent holds connections,
// and a child that inherited an agent descriptor would keep a "closed" connection open.
void setCloexecNonblock(int fd) {
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

int acceptConnection(int listenFd) {
#if defined(__linux__)
  return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
#else
  int fd = ::accept(listenFd, nullptr, nullptr);
  if (fd >= 0) setCloexecNonblock(fd);
  return fd;
#endif
}
// ---------------------------------------------------------------------------------------------

// Garbage on the wire must not make the agent allocate without bound.
constexpr std::size_t kMaxSocketPayload = 16u << 20;
constexpr std::size_t kMaxHttpBody = 64u << 20;
constexpr std::size_t kMaxHttpHead = 1u << 20;
// Far more than a trickling reply can deliver before any test's time limit.
constexpr std::size_t kTrickleExtraLength = 1u << 20;

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return std::string(text.substr(begin, end - begin));
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

std::string lengthField(std::uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
          static_cast<char>(length)};
}

std::string socketFrame(std::string_view payload) {
  std::string frame = lengthField(static_cast<std::uint32_t>(payload.size()));
  frame.append(payload);
  return frame;
}

AgentScript replyWith(std::string body) {
  AgentScript script;
  script.body = std::move(body);
  return script;
}

AgentScript scripted(const std::function<void(AgentScript&)>& change) {
  AgentScript script;
  change(script);
  return script;
}

struct FakeAgent::Impl {
  struct Connection {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<AgentScript> scripts;
  AgentScript defaultScript;
  std::vector<ReceivedRequest> requests;
  std::size_t accepted = 0;
  std::size_t stalls = 0;
  std::size_t hangups = 0;
  bool stopping = false;

  int tcpFd = -1;
  int unixFd = -1;
  // Written once on stop and never drained, so every poll() that includes it wakes for good.
  int wakeRead = -1;
  int wakeWrite = -1;
  int port = 0;
  std::string dir;
  std::string path;

  std::thread acceptThread;
  std::list<std::unique_ptr<Connection>> connections;  // touched by the accept thread only

  ~Impl() { closeAll(); }

  void closeListeners() {
    for (int* fd : {&tcpFd, &unixFd, &wakeRead, &wakeWrite}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  void closeAll() {
    closeListeners();
    if (!path.empty()) ::unlink(path.c_str());
    if (!dir.empty()) ::rmdir(dir.c_str());
    path.clear();
    dir.clear();
  }

  // The first start: any free port, and a folder of its own unless the test named a path.
  void start(std::string socketPath) {
    if (socketPath.empty()) {
      // A short folder keeps the socket path far below the 104-byte limit of sun_path.
      char templ[] = "/tmp/rvzXXXXXX";
      if (::mkdtemp(templ) == nullptr) throw std::runtime_error("FakeAgent: mkdtemp failed");
      dir = templ;
      path = dir + "/agent.sock";
    } else {
      path = std::move(socketPath);
    }
    listen();
  }

  // Opens both listeners, the TCP one on `port` (0 the first time: any free port, which is then
  // kept), and starts accepting.
  void listen() {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) throw std::runtime_error("FakeAgent: pipe failed");
    wakeRead = pipeFds[0];
    wakeWrite = pipeFds[1];
    setCloexecNonblock(wakeRead);
    setCloexecNonblock(wakeWrite);

    tcpFd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (tcpFd < 0) throw std::runtime_error("FakeAgent: socket(AF_INET) failed");
    setCloexecNonblock(tcpFd);
    // A restarted agent takes its old port back while the old connections are in TIME_WAIT.
    int one = 1;
    ::setsockopt(tcpFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<std::uint16_t>(port));
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(tcpFd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
        ::listen(tcpFd, 128) != 0) {
      throw std::runtime_error(std::string("FakeAgent: TCP listen failed: ") + std::strerror(errno));
    }
    socklen_t len = sizeof in;
    ::getsockname(tcpFd, reinterpret_cast<sockaddr*>(&in), &len);
    port = ntohs(in.sin_port);

    unixFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (unixFd < 0) throw std::runtime_error("FakeAgent: socket(AF_UNIX) failed");
    setCloexecNonblock(unixFd);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    if (path.size() >= sizeof un.sun_path) throw std::runtime_error("FakeAgent: socket path too long");
    std::memcpy(un.sun_path, path.c_str(), path.size() + 1);
    if (::bind(unixFd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0 ||
        ::listen(unixFd, 128) != 0) {
      throw std::runtime_error(std::string("FakeAgent: Unix listen failed: ") +
                               std::strerror(errno));
    }

    // The agent is ready once its thread runs: a test that starves the process of descriptors
    // right after making an agent must not catch the thread still starting.
    std::promise<void> running;
    std::future<void> started = running.get_future();
    acceptThread = std::thread([this, &running] {
      running.set_value();
      acceptLoop();
    });
    started.wait();
  }

  // Every thread is joined before the descriptors close, so no connection outlives the call.
  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    if (wakeWrite >= 0) {
      char byte = 1;
      [[maybe_unused]] auto ignored = ::write(wakeWrite, &byte, 1);
    }
    if (acceptThread.joinable()) acceptThread.join();
    for (auto& c : connections) c->thread.join();
    connections.clear();
    closeListeners();
  }

  void restart() {
    stop();
    {
      std::lock_guard lock(mutex);
      stopping = false;
    }
    ::unlink(path.c_str());  // what the stopped agent left behind
    listen();
  }

  bool stopRequested() const {
    std::lock_guard lock(mutex);
    return stopping;
  }

  // Sleeps unless the agent is stopped first; returns false when stopped.
  bool sleepFor(std::chrono::milliseconds d) const {
    std::unique_lock lock(mutex);
    return !changed.wait_for(lock, d, [this] { return stopping; });
  }

  // Waits until fd is ready for `events`; false when the agent stops or the fd fails.
  bool waitReady(int fd, short events) const {
    pollfd fds[2] = {{fd, events, 0}, {wakeRead, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[1].revents != 0) return false;
      if (fds[0].revents != 0) return true;
    }
  }

  // Reads what is available: >0 bytes, 0 at end of stream, -1 on failure or stop.
  ssize_t readSome(int fd, char* buffer, std::size_t size) const {
    for (;;) {
      ssize_t n = ::recv(fd, buffer, size, 0);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!waitReady(fd, POLLIN)) return -1;
    }
  }

  bool sendAll(int fd, std::string_view bytes) const {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), kSendFlags);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitReady(fd, POLLOUT)) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  // Holds a connection open until the peer closes it or the agent stops; whatever the peer
  // sends meanwhile is discarded. A close by the peer is counted as a hang-up.
  void holdOpen(int fd) {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = readSome(fd, buffer, sizeof buffer)) > 0) {
    }
    // -1 is a reset by the peer unless the agent itself is stopping.
    if (n == 0 || !stopRequested()) {
      {
        std::lock_guard lock(mutex);
        ++hangups;
      }
      changed.notify_all();
    }
  }

  AgentScript takeScript() {
    std::lock_guard lock(mutex);
    if (scripts.empty()) return defaultScript;
    AgentScript s = std::move(scripts.front());
    scripts.pop_front();
    return s;
  }

  void record(ReceivedRequest request) {
    {
      std::lock_guard lock(mutex);
      requests.push_back(std::move(request));
    }
    changed.notify_all();
  }

  void acceptLoop() {
    for (;;) {
      // Finished connections are joined as we go so that long runs keep no dead threads.
      for (auto it = connections.begin(); it != connections.end();) {
        if ((*it)->done.load()) {
          (*it)->thread.join();
          it = connections.erase(it);
        } else {
          ++it;
        }
      }
      pollfd fds[3] = {{tcpFd, POLLIN, 0}, {unixFd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
      int n = ::poll(fds, 3, 200);
      if (n < 0 && errno != EINTR) return;
      if (fds[2].revents != 0 || stopRequested()) return;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        int fd = acceptConnection(fds[i].fd);
        if (fd < 0) continue;
        setNoSigPipe(fd);
        {
          std::lock_guard lock(mutex);
          ++accepted;
        }
        auto connection = std::make_unique<Connection>();
        Connection* raw = connection.get();
        bool overSocket = i == 1;
        AgentScript script = takeScript();
        raw->thread = std::thread([this, raw, fd, overSocket, script = std::move(script)] {
          if (overSocket) {
            serveSocket(fd, script);
          } else {
            serveHttp(fd, script);
          }
          ::close(fd);
          raw->done.store(true);
        });
        connections.push_back(std::move(connection));
      }
    }
  }

  // Sends a reply as the script says. Returns false when the connection should be closed at
  // once (the peer went away, the agent stops, or the script cut the reply short).
  bool sendReply(int fd, std::string bytes, const AgentScript& script) {
    if (script.stallAfterBytes) {
      if (!sendAll(fd, std::string_view(bytes).substr(0, *script.stallAfterBytes))) return false;
      {
        std::lock_guard lock(mutex);
        ++stalls;
      }
      changed.notify_all();
      holdOpen(fd);
      return false;
    }
    bool cut = false;
    if (script.closeAfterBytes && *script.closeAfterBytes < bytes.size()) {
      bytes.resize(*script.closeAfterBytes);
      cut = true;
    }
    if (script.trickleInterval.count() > 0) {
      for (char c : bytes) {
        if (!sendAll(fd, std::string_view(&c, 1))) return false;
        if (!sleepFor(script.trickleInterval)) return false;
      }
      return !cut;
    }
    std::string_view rest = bytes;
    for (std::size_t piece : script.pieces) {
      if (rest.empty()) break;
      std::size_t n = std::min(piece, rest.size());
      if (!sendAll(fd, rest.substr(0, n))) return false;
      rest.remove_prefix(n);
      if (!rest.empty() && script.pieceDelay.count() > 0 && !sleepFor(script.pieceDelay)) {
        return false;
      }
    }
    if (!sendAll(fd, rest)) return false;
    return !cut;
  }

  void serveSocket(int fd, const AgentScript& script) {
    if (script.closeWithoutReading) return;

    unsigned char lengthBytes[4];
    std::size_t got = 0;
    while (got < 4) {
      ssize_t n = readSome(fd, reinterpret_cast<char*>(lengthBytes) + got, 4 - got);
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
    }
    std::uint32_t length = (std::uint32_t{lengthBytes[0]} << 24) |
                           (std::uint32_t{lengthBytes[1]} << 16) |
                           (std::uint32_t{lengthBytes[2]} << 8) | std::uint32_t{lengthBytes[3]};
    if (length > kMaxSocketPayload) return;
    std::string payload(length, '\0');
    got = 0;
    while (got < length) {
      ssize_t n = readSome(fd, payload.data() + got, length - got);
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
    }
    ReceivedRequest request;
    request.overSocket = true;
    request.announcedLength = length;
    request.body = std::move(payload);
    record(std::move(request));

    if (script.closeAfterReading) return;
    if (script.neverAnswer) {
      holdOpen(fd);
      return;
    }
    if (script.delayBeforeReply.count() > 0 && !sleepFor(script.delayBeforeReply)) return;
    if (!script.body) return;

    std::uint32_t announced =
        script.announcedLength.value_or(static_cast<std::uint32_t>(script.body->size()));
    std::string reply = lengthField(announced) + *script.body + script.trailingBytes;
    if (!sendReply(fd, std::move(reply), script)) return;
    // A trickled reply may announce more than it sends; the peer decides when it has enough.
    if (script.trickleInterval.count() > 0) holdOpen(fd);
  }

  // Buffered reading of an HTTP request.
  struct HttpReader {
    const Impl& agent;
    int fd;
    std::string buffer;
    std::size_t pos = 0;

    bool fill() {
      char chunk[16384];
      ssize_t n = agent.readSome(fd, chunk, sizeof chunk);
      if (n <= 0) return false;
      if (pos > 0 && pos == buffer.size()) {
        buffer.clear();
        pos = 0;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    // One line ending in CRLF, without it.
    bool line(std::string& out, std::size_t limit) {
      for (;;) {
        std::size_t end = buffer.find("\r\n", pos);
        if (end != std::string::npos) {
          out.assign(buffer, pos, end - pos);
          pos = end + 2;
          return true;
        }
        if (buffer.size() - pos > limit || !fill()) return false;
      }
    }
    bool exact(std::size_t n, std::string& out) {
      while (buffer.size() - pos < n) {
        if (!fill()) return false;
      }
      out.append(buffer, pos, n);
      pos += n;
      return true;
    }
    bool headComplete() const { return buffer.find("\r\n\r\n") != std::string::npos; }
  };

  void serveHttp(int fd, const AgentScript& script) {
    if (script.closeWithoutReading) return;

    HttpReader reader{*this, fd, {}, 0};
    while (!reader.headComplete()) {
      if (reader.buffer.size() > kMaxHttpHead || !reader.fill()) return;
    }
    ReceivedRequest request;
    std::string requestLine;
    if (!reader.line(requestLine, kMaxHttpHead)) return;
    std::size_t sp1 = requestLine.find(' ');
    std::size_t sp2 = requestLine.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    request.method = requestLine.substr(0, sp1);
    request.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    for (;;) {
      std::string header;
      if (!reader.line(header, kMaxHttpHead)) return;
      if (header.empty()) break;
      std::size_t colon = header.find(':');
      if (colon == std::string::npos) continue;
      std::string name = lowerCase(trim(std::string_view(header).substr(0, colon)));
      std::string value = trim(std::string_view(header).substr(colon + 1));
      auto [it, inserted] = request.headers.emplace(name, value);
      if (!inserted) it->second += ", " + value;
    }

    auto header = [&](const char* name) -> std::string {
      auto it = request.headers.find(name);
      return it == request.headers.end() ? std::string() : lowerCase(it->second);
    };
    bool chunked = header("transfer-encoding").find("chunked") != std::string::npos;
    std::size_t contentLength = 0;
    if (!chunked && !header("content-length").empty()) {
      char* end = nullptr;
      unsigned long long n = std::strtoull(header("content-length").c_str(), &end, 10);
      if (n > kMaxHttpBody) return;
      contentLength = static_cast<std::size_t>(n);
    }
    bool bodyPending = chunked ? true : reader.buffer.size() - reader.pos < contentLength;
    if (header("expect") == "100-continue" && bodyPending) {
      if (!sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
    }

    if (chunked) {
      for (;;) {
        std::string sizeLine;
        if (!reader.line(sizeLine, 1024)) return;
        std::size_t size = std::strtoull(sizeLine.c_str(), nullptr, 16);
        if (size > kMaxHttpBody || request.body.size() + size > kMaxHttpBody) return;
        if (size == 0) break;
        std::string crlf;
        if (!reader.exact(size, request.body) || !reader.exact(2, crlf)) return;
      }
      for (;;) {  // trailer fields, ended by an empty line
        std::string trailer;
        if (!reader.line(trailer, kMaxHttpHead)) return;
        if (trailer.empty()) break;
      }
    } else if (!reader.exact(contentLength, request.body)) {
      return;
    }
    record(std::move(request));

    if (script.closeAfterReading) return;
    if (script.neverAnswer) {
      holdOpen(fd);
      return;
    }
    if (script.delayBeforeReply.count() > 0 && !sleepFor(script.delayBeforeReply)) return;

    std::string body = script.body.value_or(std::string());
    bool trickle = script.trickleInterval.count() > 0;
    std::size_t announced = body.size() + (trickle ? kTrickleExtraLength : 0);
    std::string head = script.rawStatusLine
                           ? *script.rawStatusLine
                           : "HTTP/1.1 " + std::to_string(script.status) + " " +
                                 reasonPhrase(script.status);
    head += "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(announced) +
            "\r\nConnection: close\r\n\r\n";

    if (trickle) {
      // The head goes at once so that the client sees a live response; then the body creeps
      // along, padded with JSON white space, and never reaches its announced length.
      if (!sendAll(fd, head)) return;
      std::string stream = body + std::string(kTrickleExtraLength, ' ');
      AgentScript bodyScript = script;
      if (bodyScript.closeAfterBytes) {
        *bodyScript.closeAfterBytes -= std::min(*bodyScript.closeAfterBytes, head.size());
      }
      sendReply(fd, std::move(stream), bodyScript);
      return;
    }
    sendReply(fd, head + body + script.trailingBytes, script);
  }
};

FakeAgent::FakeAgent() : FakeAgent(std::string()) {}

FakeAgent::FakeAgent(std::string socketPath) : impl_(new Impl) {
  try {
    impl_->start(std::move(socketPath));
  } catch (...) {
    impl_->stop();
    delete impl_;
    throw;
  }
}

FakeAgent::~FakeAgent() {
  impl_->stop();
  delete impl_;
}

int FakeAgent::port() const { return impl_->port; }

std::string FakeAgent::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/agent";
}

std::string FakeAgent::socketPath() const { return impl_->path; }

void FakeAgent::enqueue(AgentScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.push_back(std::move(script));
}

void FakeAgent::setDefaultScript(AgentScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->defaultScript = std::move(script);
}

std::vector<ReceivedRequest> FakeAgent::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

bool FakeAgent::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

std::size_t FakeAgent::connectionsAccepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

bool FakeAgent::waitForStalls(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->stalls >= n; });
}

bool FakeAgent::waitForHangups(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->hangups >= n; });
}

void FakeAgent::stop() { impl_->stop(); }

void FakeAgent::restart() { impl_->restart(); }

}  // namespace revozo::testing
