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

// What one call holds while it is made. The completion and the outcome cross back to the message
// queue through a post reserved before the call begins: whatever happens on the lane, the
// completion is run there, once.
struct PendingCall {
  PendingCall(AgentEndpoint endpoint, json::object request, const AgentLimits& limits)
      : endpoint(std::move(endpoint)), request(std::move(request)), limits(limits) {}

  AgentEndpoint endpoint;
  json::object request;
  AgentLimits limits;
  TransportCompletion completion;
  AgentOutcome outcome;  // what the completion receives
  StopSignal stop;
};

}  // namespace

std::shared_ptr<StopSignal> startAgentCall(AgentEndpoint endpoint, json::object request, TransportCompletion completion,
                                           SerialQueue& messageQueue, const AgentLimits& limits) {
  std::shared_ptr<PendingCall> call;
  UniqueFunction<void()> job;
  if (!withinMemory([&] {
        call = std::make_shared<PendingCall>(std::move(endpoint), std::move(request), limits);
        SerialQueue::Reservation delivery = messageQueue.reserve([call] {
          TransportCompletion completion = std::move(call->completion);
          completion(std::move(call->outcome));
        });
        // From here on the completion goes back through the queue, whatever becomes of the job:
        // a job that is never made, or never run, delivers the outcome set before it.
        call->completion = std::move(completion);
        call->outcome = AgentOutcome::failure(MCPAgentError::outOfMemory());
        job = [call, delivery = std::move(delivery)]() mutable {
          call->outcome = exchangeWithAgent(call->endpoint, call->request, call->limits, call->stop);
          call->request = {};  // not kept while the outcome waits for the queue
          delivery.send();
        };
      })) {
    // Only when the completion was never handed over is it still here to answer.
    if (completion) completion(AgentOutcome::failure(MCPAgentError::outOfMemory()));
    return nullptr;
  }
  if (!runOnIOLane(job)) {
    // The lane could not take the call (no thread for it, or no memory to queue it); the job's
    // delivery goes as the job is dropped.
    call->outcome = AgentOutcome::failure(MCPAgentError{AgentErrorDomain::posix, EAGAIN, std::nullopt});
    job = nullptr;
    return nullptr;
  }
  // The stop signal lives as long as whichever of the caller and the job holds it longer.
  return std::shared_ptr<StopSignal>(call, &call->stop);
}

}  // namespace revozo
