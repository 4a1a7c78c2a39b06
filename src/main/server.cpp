// Start-up: the queue, the processor with the server's methods, the reader, and the main thread
// given to the queue.
#include "main/server.hpp"

#include <csignal>
#include <memory>
#include <thread>
#include <unistd.h>

#include "bridge/tool_call.hpp"
#include "main/input_reader.hpp"
#include "main/message_hand_over.hpp"
#include "platform/descriptor_io.hpp"
#include "platform/memory_relief.hpp"
#include "platform/serial_queue.hpp"
#include "protocol/message_processor.hpp"
#include "tools/tool_catalogue.hpp"

namespace revozo {

std::vector<Method> serverMethods(ToolCallContext& toolCalls) {
  return {
      initializeMethod(),
      pingMethod(),
      discoverMethod(),
      Method{.name = "tools/list",
             .handle = [](const json::object&, PendingReply& reply) {
               reply.sendResult(toolsListMembers(), /*cacheable=*/true);
             },
             .handshake = true,
             .stateless = true,
             .answersNotification = false},
      Method{.name = "tools/call",
             .handle = [&toolCalls](const json::object& message, PendingReply& reply) {
               forwardToolCall(toolCalls, message, reply);
             },
             .handshake = true,
             .stateless = true,
             .answersNotification = true},
  };
}

void runServer() {
  openClosedStandardDescriptors();
  // A host or an agent that goes away must never end the process by signal; failed writes
  // are ignored where they happen.
  std::signal(SIGPIPE, SIG_IGN);
  configureHeap();

  // Process-wide for the whole run; never destroyed, because the process ends by _exit.
  auto* messageQueue = new SerialQueue;
  releaseMemoryAfterBursts(*messageQueue);
  auto* output = new FileDescriptorOutput(STDOUT_FILENO, STDERR_FILENO);
  auto* toolCalls = new ToolCallContext(makeToolCallContext(*messageQueue));

  auto processor = std::make_shared<MCPMessageProcessor>(*output, serverMethods(*toolCalls),
                                                         [messageQueue] { messageQueue->stop(); });

  // The reader only reads and posts: it never waits on the queue or on standard output, so a
  // host that writes all its requests before reading any reply is never held up. Each message's
  // turn on the queue, and the end of input's, is taken before the line is read.
  auto* handOver = new MessageHandOver(
      *messageQueue, [processor](json::object message) { processor->enqueueMessage(std::move(message)); },
      [processor] { processor->finishInput(); });
  std::thread([handOver, output] {
    readInputLines(
        STDIN_FILENO, [handOver](json::object message) { handOver->handOn(std::move(message)); },
        [handOver] { handOver->end(); }, *output, [handOver] { handOver->makeRoom(); });
  }).detach();

  // Until input has ended and every message is answered. Every reply has been written whole by
  // then: nothing is buffered, and no other thread (the reader, the I/O lane) may delay the exit.
  messageQueue->run();
  ::_exit(0);
}

}  // namespace revozo
