// The demo agent's two transports, each on a thread of its own: HTTP/1.1 POST on loopback and a
// Unix-domain stream socket with 4-byte big-endian length-prefixed frames. Connections are served
// one at a time per transport; each gets a few seconds in all, so a stuck client cannot block
// the others for long. Requests from both transports reach the agent one at a time.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "demo_agent.hpp"

namespace revozo::demo {

inline constexpr int kDefaultHttpPort = 48765;
// The largest request body or frame payload accepted, and the largest reply frame sent.
inline constexpr std::size_t kMaxPayload = 8 * 1024 * 1024;

struct DemoServerOptions {
  bool http = true;
  int httpPort = kDefaultHttpPort;  // 0 picks a free port
  std::string socketPath;           // empty: no socket
  std::chrono::milliseconds connectionTimeout{5000};
};

class DemoServer {
 public:
  explicit DemoServer(DemoAgent& agent);
  ~DemoServer();  // stops
  DemoServer(const DemoServer&) = delete;
  DemoServer& operator=(const DemoServer&) = delete;

  // Binds the listeners and starts their threads. On failure nothing is left running and
  // `error` says why.
  bool start(const DemoServerOptions& options, std::string* error);
  int httpPort() const { return httpPort_; }  // the bound port, once started
  // Wakes and joins both threads, closes the listeners and removes the socket file. Idempotent.
  void stop();

  // One request body to one compact reply body. `badRequest` is set when the body is not a JSON
  // object. Thread-safe.
  std::string answer(std::string_view body, bool* badRequest);

 private:
  void acceptLoop(int listener, bool http);
  void serveHttp(int fd);
  void serveFrames(int fd);

  DemoAgent& agent_;
  std::mutex agentMutex_;
  DemoServerOptions options_;
  int httpListener_ = -1;
  int socketListener_ = -1;
  int httpPort_ = 0;
  int wake_[2] = {-1, -1};  // written once by stop(); stays readable, so every wait sees it
  std::thread httpThread_;
  std::thread socketThread_;
};

}  // namespace revozo::demo
