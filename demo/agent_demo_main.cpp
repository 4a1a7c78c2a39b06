// revozo-agent-demo: a stand-in for the application's agent bridge, serving a sample project
// over HTTP and a Unix-domain socket, so that revozo-mcp can be tried without the application.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "demo_server.hpp"

namespace {

constexpr const char* kUsage =
    "usage: revozo-agent-demo [--port N] [--socket PATH] [--no-http]\n"
    "\n"
    "Serves a sample Revozo project to revozo-mcp until interrupted.\n"
    "  --port N       HTTP port on 127.0.0.1 (default 48765; 0 picks a free one)\n"
    "  --socket PATH  also listen on a Unix-domain socket at PATH\n"
    "  --no-http      serve only the socket\n"
    "  --help         show this text\n"
    "\n"
    "Then, in another terminal:\n"
    "  REVOZO_AGENT_URL=http://127.0.0.1:PORT/agent revozo-mcp\n"
    "  REVOZO_AGENT_SOCKET=PATH revozo-mcp\n";

int usageError(const std::string& message) {
  std::fprintf(stderr, "revozo-agent-demo: %s\n%s", message.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  revozo::demo::DemoServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--no-http") {
      options.http = false;
    } else if (arg == "--port" || arg == "--socket") {
      if (i + 1 == argc) return usageError(arg + " needs a value");
      const std::string value = argv[++i];
      if (arg == "--socket") {
        options.socketPath = value;
        continue;
      }
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) return usageError("invalid port: " + value);
      options.httpPort = static_cast<int>(port);
    } else {
      return usageError("unknown option: " + arg);
    }
  }
  if (!options.http && options.socketPath.empty()) return usageError("--no-http needs --socket PATH");

  // A client that goes away must not end the process. SIGINT and SIGTERM are blocked before any
  // thread starts, so that only the main thread takes them, in sigwait below.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  revozo::demo::DemoAgent agent;
  revozo::demo::DemoServer server(agent);
  std::string error;
  if (!server.start(options, &error)) {
    std::fprintf(stderr, "revozo-agent-demo: %s\n", error.c_str());
    return 1;
  }
  if (options.http) std::fprintf(stderr, "revozo-agent-demo: HTTP on http://127.0.0.1:%d/agent\n", server.httpPort());
  if (!options.socketPath.empty()) std::fprintf(stderr, "revozo-agent-demo: socket at %s\n", options.socketPath.c_str());

  int signal = 0;
  sigwait(&stopSignals, &signal);
  server.stop();
  std::fprintf(stderr, "revozo-agent-demo: stopped\n");
  return 0;
}
