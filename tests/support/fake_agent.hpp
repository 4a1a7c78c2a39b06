// A scriptable stand-in for the application's agent bridge, for tests. One instance listens on
// a loopback TCP port (HTTP/1.1) and on a Unix-domain socket in a temporary folder (4-byte
// big-endian length-prefixed frames), serving each connection on a thread of its own. It can be
// stopped the way a killed agent goes away and started again at the same addresses.
// Every method is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace revozo::testing {

// How the agent answers one request. Scripts queued with enqueue() are used one per request,
// in order; when none is queued, defaultScript() answers.
struct AgentScript {
  // --- what is sent back ---
  // HTTP: the status code; the status line is "HTTP/1.1 <status> <reason>".
  int status = 200;
  // HTTP: when set, sent verbatim as the whole status line (without CRLF) instead.
  std::optional<std::string> rawStatusLine;
  // The reply body (HTTP) or frame payload (socket). HTTP: nullopt sends no body and
  // "Content-Length: 0". Socket: nullopt sends nothing at all after reading the request.
  std::optional<std::string> body = std::string(R"({"ok":true})");
  // Socket: the length field sent, when it must differ from body->size().
  std::optional<std::uint32_t> announcedLength;
  // Bytes sent after the whole reply (socket: after the payload; they must never be read).
  std::string trailingBytes;

  // --- how and when ---
  std::chrono::milliseconds delayBeforeReply{0};
  // Send the reply (socket: length field and payload as one byte string; HTTP: head and body)
  // in pieces of these sizes, the rest in one last piece, with pieceDelay between pieces.
  std::vector<std::size_t> pieces;
  std::chrono::milliseconds pieceDelay{0};
  // Send one byte of the reply every trickleInterval (when non-zero); used to keep a transfer
  // alive without ever finishing it in time.
  std::chrono::milliseconds trickleInterval{0};
  // Close the connection after sending this many bytes of the reply.
  std::optional<std::size_t> closeAfterBytes;
  // Send this many bytes of the reply, then hold the connection open and send nothing more
  // until the peer closes it or the agent stops: an agent that hangs mid-reply.
  std::optional<std::size_t> stallAfterBytes;
  // Close at once on accept, without reading anything.
  bool closeWithoutReading = false;
  // Read the whole request, then close without answering.
  bool closeAfterReading = false;
  // Read the whole request, then keep the connection open and send nothing until the agent is
  // stopped.
  bool neverAnswer = false;
};

// What the agent received for one request.
struct ReceivedRequest {
  bool overSocket = false;
  std::string method;                          // HTTP only
  std::string target;                          // HTTP only: the request target, e.g. "/agent"
  std::map<std::string, std::string> headers;  // HTTP only; names lower-cased
  std::string body;                            // HTTP body or socket payload, exactly as received
  std::uint32_t announcedLength = 0;           // socket only: the request's length field
};

// The 4-byte big-endian length field of a socket frame.
std::string lengthField(std::uint32_t length);
// A socket frame: the payload's length field, then the payload.
std::string socketFrame(std::string_view payload);

// A script that answers with `body` and is otherwise the default.
AgentScript replyWith(std::string body);
// The default script with `change` made to it, for tables of cases.
AgentScript scripted(const std::function<void(AgentScript&)>& change);

class FakeAgent {
 public:
  FakeAgent();  // starts listening on both; throws std::runtime_error if it cannot
  // Listens on `socketPath`, which must not exist yet, instead of a path of its own.
  explicit FakeAgent(std::string socketPath);
  ~FakeAgent();  // stops listening, closes every connection, joins every thread
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  int port() const;
  std::string url() const;  // "http://127.0.0.1:<port>/agent"
  std::string socketPath() const;

  void enqueue(AgentScript script);
  void setDefaultScript(AgentScript script);

  // Requests fully read so far, in arrival order (including ones answered with a close).
  std::vector<ReceivedRequest> received() const;
  // Waits until at least n requests have been received or the timeout passes; returns whether
  // they arrived.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Connections accepted so far, on either listener.
  std::size_t connectionsAccepted() const;
  // Waits until at least n replies have stalled (AgentScript::stallAfterBytes) with their first
  // part sent, or the timeout passes; returns whether they did.
  bool waitForStalls(std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits until the peer has closed at least n of the connections the agent was holding open (a
  // never-answered request, a stalled or trickled reply), or the timeout passes; returns whether
  // it did.
  bool waitForHangups(std::size_t n, std::chrono::milliseconds timeout) const;

  // Goes away as a killed agent does: both listeners and every connection, stalled ones too, are
  // closed at once, and the Unix-domain socket file stays behind. Scripts still queued and the
  // requests received are kept.
  void stop();
  // Listens again on the same port and socket path (replacing the file left behind), as a new
  // agent started in the old one's place; throws std::runtime_error if it cannot.
  void restart();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace revozo::testing
