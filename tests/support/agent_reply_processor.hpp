// The server's processor serving "tools/call" alone, each call ending at once with the agent's
// outcome it is given: the reply line the server writes for an agent's reply, with no agent.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/tool_call.hpp"
#include "protocol/message_processor.hpp"

namespace revozo::testing {

class AgentReplyProcessor {
 public:
  explicit AgentReplyProcessor(MessageOutput& output)
      : processor_(std::make_shared<MCPMessageProcessor>(output, methods(), [] {})) {}
  AgentReplyProcessor(const AgentReplyProcessor&) = delete;
  AgentReplyProcessor& operator=(const AgentReplyProcessor&) = delete;

  // Sends a "tools/call" with `id` (none: a notification, which the server answers with a null
  // id) whose agent answers with `agentReply`, or with no reply and `error`. Its reply line has
  // been written when this returns.
  void call(const MessageId& id, std::optional<std::string> agentReply,
            std::optional<MCPAgentError> error = std::nullopt) {
    agentReply_ = std::move(agentReply);
    error_ = std::move(error);
    json::object message;
    if (id) message.emplace("id", *id);
    message.emplace("method", "tools/call");
    processor_->enqueueMessage(std::move(message));
  }

 private:
  std::vector<Method> methods() {
    return {Method{.name = "tools/call",
                   .handle = [this](const json::object&, PendingReply& reply) {
                     finishToolCall(std::move(reply), std::move(agentReply_), std::move(error_));
                   },
                   .handshake = true,
                   .stateless = false,
                   .answersNotification = true}};
  }

  std::optional<std::string> agentReply_;
  std::optional<MCPAgentError> error_;
  std::shared_ptr<MCPMessageProcessor> processor_;
};

}  // namespace revozo::testing
