// Our small HTTP client over libcurl: a client instance serves one POST, run on the background
// lane, with an idle timeout, cancellation and two kinds of shutdown. Client instances and data
// requests may be used from any thread; a request's completion runs on its transfer thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_function.hpp"

namespace revozo {

// Loads the HTTP client library now instead of at the first call (it is loaded on demand,
// so the server never pays for it unless an HTTP call is made). Any thread.
void initializeHTTPClient();

// Parses URL text the way the client will, with no scheme guessed and only schemes the library
// knows accepted. Returns the normalised URL, or none when the text is rejected ("" included).
// A transfer uses only http and https: any other scheme fails there, as the client's own error.
std::optional<std::string> parseHTTPClientURL(const std::string& text);

struct HTTPPostRequest {
  std::string url;
  std::string body;
  std::string contentType;  // the one header field the caller sets
  // Connecting, or no byte moving in either direction, for this long ends the transfer with a
  // timeout error. Checked to the millisecond, so short limits work in tests.
  std::chrono::milliseconds idleTimeout{30'000};
};

// A response was received. statusCode is 0 when the response carries no HTTP status.
struct HTTPResponse {
  long statusCode = 0;
};

// A failure of the client itself. code is a libcurl CURLcode; the description names the peer's
// host and port where the failure concerns it.
struct HTTPClientError {
  int code = 0;
  std::string description;
};

// Called once, on the transfer's own thread: body and response on success, an error otherwise.
using HTTPCompletion = UniqueFunction<void(std::optional<std::string> body,
                                           std::optional<HTTPResponse> response,
                                           std::optional<HTTPClientError> error)>;

struct HTTPTransferControl;
struct HTTPTransfer;

// One POST. Until start() it holds the request and the completion; afterwards only a small
// control block, so keeping it alive costs nothing once the transfer has ended.
class HTTPDataRequest {
 public:
  HTTPDataRequest(std::unique_ptr<HTTPTransfer> transfer, std::shared_ptr<HTTPTransferControl> control);
  ~HTTPDataRequest();
  HTTPDataRequest(const HTTPDataRequest&) = delete;
  HTTPDataRequest& operator=(const HTTPDataRequest&) = delete;

  // Starts the transfer on the background lane (see runInBackground), after the transfers
  // already there. A second call does nothing.
  void start();
  // Stops the transfer within moments, closing its connection; the completion then receives a
  // cancellation error, unless the outcome was already on its way. Idempotent; any thread.
  void cancel();

 private:
  std::mutex mutex_;
  std::unique_ptr<HTTPTransfer> pending_;  // until start()
  std::shared_ptr<HTTPTransferControl> control_;
};

// A client instance. It stores nothing persistently: no cookie engine, no cache, no connection
// kept for reuse. Each data request gets a fresh connection that is closed when it ends.
class HTTPClient {
 public:
  static std::shared_ptr<HTTPClient> create();

  // A request made after shutdown fails with an error as soon as it is started.
  std::shared_ptr<HTTPDataRequest> dataRequest(HTTPPostRequest request, HTTPCompletion completion);

  // No new requests; the running ones go on to their end.
  void shutDownAfterRunningRequests();
  // No new requests; the running ones are cancelled.
  void shutDownNow();

 private:
  HTTPClient() = default;

  std::mutex mutex_;
  bool shutDown_ = false;
  std::vector<std::weak_ptr<HTTPTransferControl>> requests_;
};

// Transfers whose threads have not yet finished (the completion has not yet returned). Lets a
// test make sure no completion can still reach an object it is about to destroy.
std::size_t runningHTTPTransfers();
bool waitForHTTPTransfersToEnd(std::chrono::milliseconds timeout);

}  // namespace revozo
