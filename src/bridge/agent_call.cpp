// One agent call: the endpoint read from the environment, the exchange over its transport on the
// I/O lane, and the outcome handed to the message queue.
#include "bridge/agent_call.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bridge/http_transport.hpp"
#include "bridge/socket_transport.hpp"
#include "platform/json_writer.hpp"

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
  if (stop.stopped()) return AgentOutcome{std::nullopt, std::nullopt, true};
  std::string body;
  JsonError encodeError;
  if (!appendCompactJson(request, body, &encodeError)) {
    return AgentOutcome::failure(MCPAgentError::fromJson(encodeError));
  }
  if (endpoint.transport == AgentEndpoint::Transport::socket) {
    return exchangeOverSocket(endpoint.address, body, limits, stop);
  }
  return exchangeOverHTTP(endpoint.address, body, limits, stop);
}

namespace {

// What one call holds while it is made. The completion and the outcome cross back to the message
// queue through a post reserved before the call begins: whatever happens on the lane, the
// completion is run there, once. The outcome stands at running out of memory until the
// exchange gives another, so that a job dropped for lack of memory delivers that.
struct PendingCall {
  PendingCall(AgentEndpoint endpoint, json::object request, const AgentLimits& limits)
      : endpoint(std::move(endpoint)), request(std::move(request)), limits(limits) {}

  AgentEndpoint endpoint;
  json::object request;
  AgentLimits limits;
  TransportCompletion completion;
  AgentOutcome outcome = AgentOutcome::failure(MCPAgentError::outOfMemory());
  StopSignal stop;
};

}  // namespace

std::shared_ptr<StopSignal> startAgentCall(AgentEndpoint endpoint, json::object request, TransportCompletion& completion,
                                           SerialQueue& messageQueue, const AgentLimits& limits) {
  // Everything that needs memory is made before the completion is taken: until then running out
  // throws and leaves it with the caller.
  auto call = std::make_shared<PendingCall>(std::move(endpoint), std::move(request), limits);
  SerialQueue::Reservation delivery = messageQueue.reserve([call] {
    // Empty only when the job went before the completion was handed to it.
    if (TransportCompletion completion = std::move(call->completion)) completion(std::move(call->outcome));
  });
  UniqueFunction<void()> job = [call, delivery = std::move(delivery)]() mutable {
    call->outcome = exchangeWithAgent(call->endpoint, call->request, call->limits, call->stop);
    call->request = {};  // not kept while the outcome waits for the queue
    delivery.send();
  };
  SerialQueue* lane = ioLane();
  if (!lane) {
    // No thread for the lane: the call fails as the job is dropped.
    call->outcome = AgentOutcome::failure(MCPAgentError(std::strerror(EAGAIN)));
    call->completion = std::move(completion);
    return nullptr;
  }
  SerialQueue::Reservation turn = lane->reserve(std::move(job));
  call->completion = std::move(completion);
  turn.send();
  // The stop signal lives as long as whichever of the caller and the job holds it longer.
  return std::shared_ptr<StopSignal>(call, &call->stop);
}

}  // namespace revozo
