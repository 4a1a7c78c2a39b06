#include "main/server.hpp"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>
#include <unistd.h>

#include "bridge/tool_call.hpp"
#include "main/input_reader.hpp"
#include "platform/memory.hpp"
#include "platform/serial_queue.hpp"
#include "protocol/message_processor.hpp"

namespace revozo {

namespace {

// After a burst (multi-megabyte replies, a long backlog) the heap keeps what it freed, ready for
// the next burst. Once the server has stayed idle for a moment, that memory goes back to the
// system. Everything here runs on the message queue.
constexpr std::size_t kRetainedWorthReleasing = 16 << 20;
constexpr auto kIdleBeforeRelease = std::chrono::seconds(3);

struct IdleRelease {
  bool pending = false;
  std::uint64_t idleCount = 0;  // times the processor fell idle; a change means it was busy between
};

void scheduleRelease(SerialQueue& messageQueue, const MCPMessageProcessor& processor, IdleRelease& state) {
  messageQueue.postAfter(kIdleBeforeRelease, [&messageQueue, &processor, &state, seen = state.idleCount] {
    if (processor.processingMessage()) {
      state.pending = false;  // busy now: the next time it falls idle asks again
    } else if (state.idleCount != seen) {
      scheduleRelease(messageQueue, processor, state);  // busy in between: wait from the latest idle
    } else {
      state.pending = false;
      releaseUnusedMemory();
    }
  });
}

void releaseMemoryWhenIdle(SerialQueue& messageQueue, const MCPMessageProcessor& processor) {
  static IdleRelease state;
  ++state.idleCount;
  if (state.pending || retainedHeapBytes() < kRetainedWorthReleasing) return;
  state.pending = true;
  scheduleRelease(messageQueue, processor, state);
}

}  // namespace

void runServer() {
  // A host or an agent that goes away must never end the process by signal; failed writes
  // are ignored where they happen.
  std::signal(SIGPIPE, SIG_IGN);
  tuneAllocator();

  // Process-wide for the whole run; never destroyed, because the process ends by _exit.
  auto* messageQueue = new SerialQueue("com.revozo.mcp.messages");
  auto* output = new FileDescriptorOutput(STDOUT_FILENO, STDERR_FILENO);
  auto* toolCalls = new ToolCallContext(makeToolCallContext(*output, *messageQueue));
  auto idleProcessor = std::make_shared<std::weak_ptr<MCPMessageProcessor>>();
  auto processor = std::make_shared<MCPMessageProcessor>(
      *output,
      [toolCalls](const json::object& message, const MessageId& id, FinishCurrentMessage finish) {
        forwardToolCall(*toolCalls, message, id, std::move(finish));
      },
      [] {
        // Every reply has been written whole with write(2) by now: nothing is buffered, and
        // no other thread (the reader, a transfer, a pending watchdog) may delay the exit.
        ::_exit(0);
      },
      [messageQueue, idleProcessor] {
        if (auto p = idleProcessor->lock()) releaseMemoryWhenIdle(*messageQueue, *p);
      });
  *idleProcessor = processor;

  std::thread([messageQueue, output, processor] {
    readInputLines(
        STDIN_FILENO,
        [messageQueue, processor](json::object message) {
          // When the processor has nothing else to do, the message is handled right here
          // rather than by waking the loop's thread: a quick request costs one wake-up, not two.
          messageQueue->runOrPost([processor, message = std::move(message)]() mutable {
            processor->enqueueMessage(std::move(message));
          });
        },
        [messageQueue, processor] { messageQueue->post([processor] { processor->finishInput(); }); },
        *output);
  }).detach();

  messageQueue->run();
  std::abort();  // the loop only stops when the process exits
}

}  // namespace revozo
