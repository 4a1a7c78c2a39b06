#include "demo_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>

#include "platform/json.hpp"
#include "platform/json_writer.hpp"

namespace revozo::demo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHttpHead = 64 * 1024;

// ---- Platform differences, kept here --------------------------------------------------------
// Linux suppresses the broken-pipe signal per send; macOS has no such flag and takes a socket
// option instead. A client that goes away must never end the process.
#if defined(__APPLE__)
constexpr int kSendFlags = 0;
void suppressSigPipe(int fd) {
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
}
#else
constexpr int kSendFlags = MSG_NOSIGNAL;
void suppressSigPipe(int) {}
#endif
// ---------------------------------------------------------------------------------------------

void setCloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }
void setNonblock(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// One accepted connection with a deadline for all of its I/O; the wake descriptor ends every
// wait at once when the server stops.
class Connection {
 public:
  Connection(int fd, Clock::time_point deadline, int wake) : fd_(fd), deadline_(deadline), wake_(wake) {}

  // Appends what is available; false at end of stream, on error, timeout or stop.
  bool readSome(std::string& buffer) {
    char chunk[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait(POLLIN)) return false;
    }
  }

  // Fills `buffer` until it holds at least `size` bytes.
  bool readUntil(std::string& buffer, std::size_t size) {
    while (buffer.size() < size) {
      if (!readSome(buffer)) return false;
    }
    return true;
  }

  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), kSendFlags);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || !wait(POLLOUT)) {
        return false;
      }
    }
    return true;
  }

 private:
  bool wait(short events) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
      const int r = ::poll(fds, 2, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0 || fds[1].revents != 0) return false;
      return true;
    }
  }

  int fd_;
  Clock::time_point deadline_;
  int wake_;
};

// Ends our side first and reads whatever the client still sends, for a short while, before
// closing: closing with unread input would reset the connection and could destroy the reply
// before the client has read it.
void lingerAndClose(int fd, int wake) {
  ::shutdown(fd, SHUT_WR);
  std::string discard;
  Connection connection(fd, Clock::now() + std::chrono::milliseconds(500), wake);
  while (connection.readSome(discard)) discard.clear();
  ::close(fd);
}

std::string errorBody(const std::string& message) {
  std::string out;
  appendCompactJson(json::value(json::object{{"ok", false}, {"error", message}}), out, nullptr);
  return out;
}

std::string httpResponse(int status, const std::string& body) {
  static const std::map<int, std::string> reasons = {
      {200, "OK"}, {400, "Bad Request"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {411, "Length Required"}, {413, "Content Too Large"}, {431, "Request Header Fields Too Large"}};
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasons.at(status) + "\r\n";
  out += "Content-Type: application/json\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (status == 405) out += "Allow: POST\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

}  // namespace

DemoServer::DemoServer(DemoAgent& agent) : agent_(agent) {}

DemoServer::~DemoServer() { stop(); }

std::string DemoServer::answer(std::string_view body, bool* badRequest) {
  JsonError error;
  const auto request = parseJsonContainer(body, &error);
  *badRequest = !request || !request->is_object();
  if (!request) return errorBody("The request is not JSON: " + error.description);
  json::object reply;
  {
    std::lock_guard<std::mutex> lock(agentMutex_);
    reply = agent_.handle(*request);
  }
  std::string out;
  if (!appendCompactJson(reply, out, &error)) return errorBody("The reply could not be written: " + error.description);
  return out;
}

bool DemoServer::start(const DemoServerOptions& options, std::string* error) {
  options_ = options;
  auto failWith = [&](const std::string& message) {
    *error = message;
    stop();
    return false;
  };
  if (!options.http && options.socketPath.empty()) return failWith("nothing to serve: no HTTP and no socket path");
  if (::pipe(wake_) != 0) return failWith(systemError("pipe"));
  setCloexec(wake_[0]);
  setCloexec(wake_[1]);

  if (options.http) {
    httpListener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (httpListener_ < 0) return failWith(systemError("socket"));
    setCloexec(httpListener_);
    const int one = 1;
    ::setsockopt(httpListener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(options.httpPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(httpListener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return failWith(systemError("cannot listen on 127.0.0.1:" + std::to_string(options.httpPort)));
    }
    socklen_t length = sizeof address;
    if (::listen(httpListener_, 16) != 0 || ::getsockname(httpListener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return failWith(systemError("listen"));
    }
    httpPort_ = ntohs(address.sin_port);
  }

  if (!options.socketPath.empty()) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (options.socketPath.size() >= sizeof address.sun_path) {
      return failWith("socket path is too long (at most " + std::to_string(sizeof address.sun_path - 1) + " bytes)");
    }
    std::memcpy(address.sun_path, options.socketPath.data(), options.socketPath.size());
    // A socket file left behind by an earlier run is replaced; any other file is kept.
    struct stat info {};
    if (::lstat(options.socketPath.c_str(), &info) == 0) {
      if (!S_ISSOCK(info.st_mode)) return failWith(options.socketPath + " exists and is not a socket");
      ::unlink(options.socketPath.c_str());
    }
    socketListener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (socketListener_ < 0) return failWith(systemError("socket"));
    setCloexec(socketListener_);
    if (::bind(socketListener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(socketListener_);
      socketListener_ = -1;
      return failWith(systemError("cannot bind " + options.socketPath));
    }
    if (::listen(socketListener_, 16) != 0) return failWith(systemError("listen"));
  }

  if (httpListener_ >= 0) httpThread_ = std::thread([this] { acceptLoop(httpListener_, true); });
  if (socketListener_ >= 0) socketThread_ = std::thread([this] { acceptLoop(socketListener_, false); });
  return true;
}

void DemoServer::stop() {
  if (wake_[1] >= 0) {
    const char byte = 'x';
    while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  if (httpThread_.joinable()) httpThread_.join();
  if (socketThread_.joinable()) socketThread_.join();
  if (httpListener_ >= 0) ::close(httpListener_);
  if (socketListener_ >= 0) {
    ::close(socketListener_);
    ::unlink(options_.socketPath.c_str());
  }
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  httpListener_ = socketListener_ = -1;
}

void DemoServer::acceptLoop(int listener, bool http) {
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    setCloexec(fd);
    setNonblock(fd);
    suppressSigPipe(fd);
    // Whatever goes wrong with one request (running out of memory, say) costs only its own
    // connection; nothing thrown may end this thread, and with it the process.
    try {
      if (http) {
        serveHttp(fd);
      } else {
        serveFrames(fd);
      }
    } catch (const std::exception&) {
    }
    lingerAndClose(fd, wake_[0]);
  }
}

void DemoServer::serveHttp(int fd) {
  Connection connection(fd, Clock::now() + options_.connectionTimeout, wake_[0]);
  std::string buffer;
  std::size_t headEnd = std::string::npos;
  while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHttpHead) {
      connection.writeAll(httpResponse(431, errorBody("The request head is too large.")));
      return;
    }
    if (!connection.readSome(buffer)) return;
  }

  // Request line and headers; header names are compared in lower case.
  const std::string head = buffer.substr(0, headEnd);
  std::string body = buffer.substr(headEnd + 4);
  const std::string requestLine = head.substr(0, head.find("\r\n"));
  const auto firstSpace = requestLine.find(' ');
  const auto secondSpace = requestLine.find(' ', firstSpace == std::string::npos ? firstSpace : firstSpace + 1);
  if (firstSpace == std::string::npos || secondSpace == std::string::npos) {
    connection.writeAll(httpResponse(400, errorBody("Malformed request line.")));
    return;
  }
  const std::string method = requestLine.substr(0, firstSpace);
  const std::string target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  std::map<std::string, std::string> headers;
  for (std::size_t at = head.find("\r\n"); at != std::string::npos && at < head.size();) {
    const std::size_t next = head.find("\r\n", at + 2);
    const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    if (const auto colon = line.find(':'); colon != std::string::npos) {
      headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    }
    at = next;
  }

  if (target.substr(0, target.find('?')) != "/agent") {
    connection.writeAll(httpResponse(404, errorBody("No such endpoint: " + target + "; the agent listens on /agent.")));
    return;
  }
  if (method != "POST") {
    connection.writeAll(httpResponse(405, errorBody("Method " + method + " is not allowed; use POST.")));
    return;
  }
  const auto lengthHeader = headers.find("content-length");
  if (lengthHeader == headers.end() || headers.count("transfer-encoding") != 0) {
    connection.writeAll(httpResponse(411, errorBody("The request needs a Content-Length header.")));
    return;
  }
  const std::string& lengthText = lengthHeader->second;
  if (lengthText.empty() || lengthText.size() > 10 ||
      lengthText.find_first_not_of("0123456789") != std::string::npos) {
    connection.writeAll(httpResponse(400, errorBody("Invalid Content-Length: " + lengthText)));
    return;
  }
  const std::size_t length = std::stoull(lengthText);
  if (length > kMaxPayload) {
    connection.writeAll(httpResponse(413, errorBody("The request body is larger than 8 MiB.")));
    return;
  }
  if (lower(headers["expect"]) == "100-continue" && body.size() < length &&
      !connection.writeAll("HTTP/1.1 100 Continue\r\n\r\n")) {
    return;
  }
  if (!connection.readUntil(body, length)) return;
  body.resize(length);

  bool badRequest = false;
  const std::string reply = answer(body, &badRequest);
  connection.writeAll(httpResponse(badRequest ? 400 : 200, reply));
}

void DemoServer::serveFrames(int fd) {
  Connection connection(fd, Clock::now() + options_.connectionTimeout, wake_[0]);
  std::string buffer;
  if (!connection.readUntil(buffer, 4)) return;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(buffer[i])); };
  const std::uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // A frame that breaks the protocol gets no answer: there is nothing sensible to frame it with.
  if (length == 0 || length > kMaxPayload) return;
  if (!connection.readUntil(buffer, 4 + std::size_t{length})) return;

  bool badRequest = false;
  std::string reply = answer(std::string_view(buffer).substr(4, length), &badRequest);
  if (reply.size() > kMaxPayload) reply = errorBody("The reply is larger than 8 MiB.");
  const auto size = static_cast<std::uint32_t>(reply.size());
  std::string frame{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                    static_cast<char>(size)};
  frame += reply;
  connection.writeAll(frame);
}

}  // namespace revozo::demo
