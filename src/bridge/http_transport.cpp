#include "bridge/http_transport.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/http_client.hpp"
#include "platform/out_of_memory.hpp"

namespace revozo {

void MCPHTTPCall::finishWithResponse(std::optional<std::string> response, std::optional<MCPAgentError> error) {
  if (finished) return;
  // Finished and emptied before the call: a completion that re-enters the system finds this
  // call done, and the call no longer holds the completion once it has run.
  finished = true;
  TransportCompletion completion = std::move(reply);
  completion(std::move(response), std::move(error));
}

namespace {

MCPAgentError urlError(std::int64_t code, std::optional<std::string> description = std::nullopt) {
  return MCPAgentError{AgentErrorDomain::url, code, std::move(description)};
}

// What the client's outcome means for the call. The body is handed on as it came; an absent
// one counts as empty, which no agent reply is.
void finishFromClient(MCPHTTPCall& call, std::optional<std::string> body, std::optional<HTTPResponse> response,
                      std::optional<HTTPClientError> clientError) {
  if (clientError) {
    call.finishWithResponse(std::nullopt, MCPAgentError{AgentErrorDomain::httpClient, clientError->code,
                                                        std::move(clientError->description)});
    return;
  }
  const long status = response ? response->statusCode : 0;
  if (status < 200 || status > 299) {
    char text[64];
    std::snprintf(text, sizeof text, "Revozo returned HTTP %ld.", status);
    call.finishWithResponse(std::nullopt, urlError(kURLErrorBadServerResponse, std::string(text)));
    return;
  }
  call.finishWithResponse(body ? std::move(*body) : std::string(), std::nullopt);
}

}  // namespace

namespace {

MCPAgentError outOfMemory() { return MCPAgentError{AgentErrorDomain::posix, ENOMEM, std::nullopt}; }

void startHTTPCall(const json::object& request, TransportCompletion& completion, std::shared_ptr<MCPHTTPCall>& call,
                   SerialQueue& messageQueue, const HTTPTimeLimits& limits) {
  std::string body;
  JsonError encodeError;
  if (!appendCompactJson(request, body, &encodeError)) {
    completion(std::nullopt, MCPAgentError::fromJson(encodeError));
    return;
  }

  // Present means used as it is, even when empty; only an absent variable means the default.
  const char* configured = std::getenv("REVOZO_AGENT_URL");
  std::optional<std::string> url = parseHTTPClientURL(configured ? configured : kDefaultAgentURL);
  if (!url) {
    completion(std::nullopt, urlError(kURLErrorUnsupportedURL));
    return;
  }

  HTTPPostRequest httpRequest{std::move(*url), std::move(body), "application/json", limits.idle};
  call = std::make_shared<MCPHTTPCall>(std::move(completion));
  std::shared_ptr<HTTPClient> client = HTTPClient::create();

  // Runs on the transfer's thread and only posts: the outcome is looked at on the queue, where
  // it and the watchdog meet in the order they arrive.
  auto onClientOutcome = [call, client, &messageQueue](std::optional<std::string> responseBody,
                                                       std::optional<HTTPResponse> response,
                                                       std::optional<HTTPClientError> error) mutable {
    messageQueue.post([call = std::move(call), client = std::move(client), responseBody = std::move(responseBody),
                       response, error = std::move(error)]() mutable {
      client->shutDownAfterRunningRequests();
      finishFromClient(*call, std::move(responseBody), response, std::move(error));
    });
  };
  std::shared_ptr<HTTPDataRequest> dataRequest = client->dataRequest(std::move(httpRequest), std::move(onClientOutcome));
  dataRequest->start();

  // Always scheduled; until it runs it keeps the call, the request and the client instance,
  // none of which holds more than a few flags once the transfer has ended. Without the memory
  // to schedule it, the client's idle timeout still ends the transfer.
  withinMemory([&] {
    messageQueue.postAfter(limits.watchdog, [call, dataRequest, client] {
      if (call->finished) return;
      dataRequest->cancel();
      client->shutDownNow();
      call->finishWithResponse(std::nullopt, urlError(kURLErrorTimedOut));
    });
  });
}

}  // namespace

void callAgentHTTP(const json::object& request, TransportCompletion completion, SerialQueue& messageQueue,
                   const HTTPTimeLimits& limits) {
  // A call that runs out of memory before its request is on its way fails with that, delivered
  // by whichever holds the completion by then.
  std::shared_ptr<MCPHTTPCall> call;
  if (!withinMemory([&] { startHTTPCall(request, completion, call, messageQueue, limits); })) {
    if (call) {
      call->finishWithResponse(std::nullopt, outOfMemory());
    } else if (completion) {
      completion(std::nullopt, outOfMemory());
    }
  }
}

}  // namespace revozo
