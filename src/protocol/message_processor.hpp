// MCPMessageProcessor: takes the parsed messages in arrival order and handles them strictly one
// at a time, dispatching each by its generation and method through the table it is given. It
// answers protocol errors itself, and acts on a cancellation as soon as it arrives, outside the
// line. Every member function runs on the message queue; the processor has no locks.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/unique_function.hpp"
#include "protocol/generations.hpp"
#include "protocol/output.hpp"

namespace revozo {

class MCPMessageProcessor;

// Ends the handling of one taken message. Must be called exactly once; a moved-from or already
// called instance is empty. One dropped by a handler that ran out of memory part way finishes
// the message as it goes. It does not keep the processor alive.
class FinishCurrentMessage {
 public:
  FinishCurrentMessage() = default;
  explicit FinishCurrentMessage(std::weak_ptr<MCPMessageProcessor> processor)
      : processor_(std::move(processor)), armed_(true) {}
  FinishCurrentMessage(FinishCurrentMessage&& other) noexcept
      : processor_(std::move(other.processor_)), armed_(std::exchange(other.armed_, false)) {}
  FinishCurrentMessage& operator=(FinishCurrentMessage&& other) noexcept;
  FinishCurrentMessage(const FinishCurrentMessage&) = delete;
  FinishCurrentMessage& operator=(const FinishCurrentMessage&) = delete;
  ~FinishCurrentMessage();

  explicit operator bool() const { return armed_; }
  void operator()();
  // Whether the host has cancelled the message: it is then finished without a reply.
  bool cancelled() const;

 private:
  std::weak_ptr<MCPMessageProcessor> processor_;
  bool armed_ = false;
};

// Handles one message of its method; whoever ends up holding `finish` calls it once the reply
// (if any) is out, at once or later.
using MethodHandler =
    std::function<void(const json::object& message, const MessageId& id, FinishCurrentMessage finish)>;

struct Method {
  std::string name;  // compared whole and case-sensitively
  MethodHandler handle;
  Generation generation = Generation::handshake;
  // Ends at once the work of this method's message in progress, when the host cancels it; the
  // handler then finishes the message without a reply. None for a method answered before its
  // handler returns.
  std::function<void()> stop = {};
};

class MCPMessageProcessor : public std::enable_shared_from_this<MCPMessageProcessor> {
 public:
  // `methods` are the methods served. `exitProcess` is called once input is closed and
  // nothing is left to do; in the product it ends the process and does not return.
  MCPMessageProcessor(MessageOutput& output, std::vector<Method> methods, std::function<void()> exitProcess);

  // Takes one message. A cancellation ("notifications/cancelled" without an id) is acted on here
  // and then: it stops the request it names if that is in progress, or drops it if it is still
  // queued; any other is ignored. Everything else waits its turn.
  void enqueueMessage(json::object message);
  void finishInput();
  void processNextMessage();

  bool processingMessage() const { return processingMessage_; }
  std::size_t queuedMessageCount() const { return queuedMessages_.size(); }

 private:
  friend class FinishCurrentMessage;
  void finishCurrentMessage();
  void cancelRequest(const json::object& cancellation);
  void handleMessage(const json::object& message);
  void dispatchMessage(const json::object& message, FinishCurrentMessage& finish);
  const Method* findMethod(std::string_view name, Generation generation) const;

  MessageOutput& output_;
  std::vector<Method> methods_;
  std::function<void()> exitProcess_;

  std::deque<json::object> queuedMessages_;  // oldest first
  bool processingMessage_ = false;
  // The message in progress: its id, the method serving it (none when it was answered by the
  // processor itself), and whether the host has cancelled it.
  MessageId currentId_;
  const Method* currentMethod_ = nullptr;
  bool currentCancelled_ = false;
  bool inputClosed_ = false;
  // Set while processNextMessage is taking messages, so that a message finished inside it
  // lets the loop take the next one instead of re-entering: a backlog never deepens the stack.
  bool draining_ = false;
  bool exited_ = false;
};

// The methods answered from the protocol alone, on `output`, which must outlive them: the
// handshake's "initialize" and "ping", and the stateless revision's "server/discover".
Method initializeMethod(MessageOutput& output);
Method pingMethod(MessageOutput& output);
Method discoverMethod(MessageOutput& output);

}  // namespace revozo
