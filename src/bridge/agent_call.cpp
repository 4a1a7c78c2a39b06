// One agent call: the endpoint read from the environment, the exchange over its transport on the
// I/O lane, and the outcome handed to the message queue.
#include "bridge/agent_call.hpp"

#include <cerrno>
#include <cstdlib>

#include "bridge/http_transport.hpp"
#include "bridge/socket_transport.hpp"
#include "platform/out_of_memory.hpp"

namespace revozo {

AgentEndpoint AgentEndpoint::fromEnvironment() {
  if (const char* path = std::getenv("REVOZO_AGENT_SOCKET"); path && *path) {
    return AgentEndpoint{Transport::socket, path};
  }
  // Present means used as it is, even when empty; only an absent variable means the default.
  const char* url = std::getenv("REVOZO_AGENT_URL");
  return AgentEndpoint{Transport::http, url ? url : kDefaultAgentURL};
}

AgentOutcome exchangeWithAgent(const AgentEndpoint& endpoint, const json::object& request, const AgentLimits& limits,
                               const StopSignal& stop) {
  AgentOutcome outcome;
  // Out of memory part way (the reply's buffer, most likely), the call fails with that; whatever
  // the exchange opened has been closed on the way out.
  if (!withinMemory([&] {
        if (stop.stopped()) {
          outcome.stopped = true;
          return;
        }
        std::string body;
        JsonError encodeError;
        if (!appendCompactJson(request, body, &encodeError)) {
          outcome = AgentOutcome::failure(MCPAgentError::fromJson(encodeError));
          return;
        }
        outcome = endpoint.transport == AgentEndpoint::Transport::socket
                      ? exchangeOverSocket(endpoint.address, body, limits, stop)
                      : exchangeOverHTTP(endpoint.address, body, limits, stop);
      })) {
    outcome = AgentOutcome::failure(MCPAgentError::outOfMemory());
  }
  return outcome;
}

namespace {

// What one call's job on the lane holds. The completion is handed over only once everything
// that allocates has succeeded.
struct PendingCall {
  PendingCall(AgentEndpoint endpoint, json::object request, const AgentLimits& limits, SerialQueue& messageQueue)
      : endpoint(std::move(endpoint)), request(std::move(request)), limits(limits), messageQueue(messageQueue) {}

  AgentEndpoint endpoint;
  json::object request;
  AgentLimits limits;
  SerialQueue& messageQueue;
  TransportCompletion completion;
  StopSignal stop;
};

void deliver(SerialQueue& messageQueue, TransportCompletion completion, AgentOutcome outcome) {
  messageQueue.post([completion = std::move(completion), outcome = std::move(outcome)]() mutable {
    completion(std::move(outcome));
  });
}

}  // namespace

std::shared_ptr<StopSignal> startAgentCall(AgentEndpoint endpoint, json::object request, TransportCompletion completion,
                                           SerialQueue& messageQueue, const AgentLimits& limits) {
  std::shared_ptr<PendingCall> call;
  UniqueFunction<void()> job;
  if (!withinMemory([&] {
        call = std::make_shared<PendingCall>(std::move(endpoint), std::move(request), limits, messageQueue);
        job = [call] {
          AgentOutcome outcome = exchangeWithAgent(call->endpoint, call->request, call->limits, call->stop);
          call->request = {};  // not kept while the outcome waits for the queue
          deliver(call->messageQueue, std::move(call->completion), std::move(outcome));
        };
      })) {
    completion(AgentOutcome::failure(MCPAgentError::outOfMemory()));
    return nullptr;
  }
  call->completion = std::move(completion);
  if (!runOnIOLane(job)) {
    // The lane could not take the call (no thread for it, or no memory to queue it); the call
    // still ends in its one delivery.
    deliver(messageQueue, std::move(call->completion),
            AgentOutcome::failure(MCPAgentError{AgentErrorDomain::posix, EAGAIN, std::nullopt}));
    return nullptr;
  }
  // The stop signal lives as long as whichever of the caller and the job holds it longer.
  return std::shared_ptr<StopSignal>(call, &call->stop);
}

}  // namespace revozo
