// MCPMessageProcessor: takes the parsed messages in arrival order and handles them strictly one
// at a time, dispatching each by its generation and method through the table it is given. It
// answers protocol errors itself, and acts on a cancellation as soon as it arrives, outside the
// line. Every member function runs on the message queue; the processor has no locks.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "protocol/generations.hpp"
#include "protocol/output.hpp"
#include "protocol/pending_reply.hpp"

namespace revozo {

// Handles one message of its method: ends it through `reply` at once, or moves `reply` to whatever
// ends it later. A reply left where it is ends when the handling does, with the internal error
// if it is still owed (for lack of memory, when that is what cut the handling short).
using MethodHandler = std::function<void(const json::object& message, PendingReply& reply)>;

// One entry of the method table.
struct Method {
  std::string_view name;  // compared whole and case-sensitively
  MethodHandler handle;
  // The generations it serves.
  bool handshake = true;
  bool stateless = false;
  // Whether a notification of it (a handshake message without an id) is handled, and answered
  // with a null id; any other notification is neither handled nor answered.
  bool answersNotification = false;
};

class MCPMessageProcessor : public std::enable_shared_from_this<MCPMessageProcessor> {
 public:
  // `methods` are the methods served. `exitProcess` is called once, when input is closed and
  // nothing is left to do; in the product it stops the message queue, whose end ends the process.
  MCPMessageProcessor(MessageOutput& output, std::vector<Method> methods, std::function<void()> exitProcess);

  // Takes one message. A cancellation ("notifications/cancelled" without an id) is acted on here
  // and then: it stops the request it names if that is in progress, or drops it if it is still
  // queued; any other is ignored. Everything else waits its turn.
  void enqueueMessage(json::object message);
  // The end of input: exitProcess is called once every message taken has been handled.
  void finishInput();

 private:
  friend class PendingReply;
  void processNextMessage();
  void finishCurrentMessage();
  void cancelRequest(const json::object& cancellation);
  void handleMessage(json::object& message);
  void dispatchMessage(const json::object& message, PendingReply& reply);
  const Method* findMethod(std::string_view name, Generation generation) const;

  MessageOutput& output_;
  std::vector<Method> methods_;
  std::function<void()> exitProcess_;

  std::deque<json::object> queuedMessages_;  // oldest first
  bool processingMessage_ = false;
  RequestInFlight current_;  // while processingMessage_
  bool inputClosed_ = false;
  // Set while processNextMessage is taking messages, so that a message finished inside it
  // lets the loop take the next one instead of re-entering: a backlog never deepens the stack.
  bool draining_ = false;
  bool exited_ = false;
};

// The methods answered from the protocol alone: the handshake's "initialize" and "ping", and the
// stateless revision's "server/discover".
Method initializeMethod();
Method pingMethod();
Method discoverMethod();

}  // namespace revozo
