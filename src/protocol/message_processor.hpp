// MCPMessageProcessor: takes the parsed messages in arrival order and handles them strictly one
// at a time, dispatching each by its generation and method through the table it is given. It
// answers protocol errors itself, and acts on a cancellation as soon as it arrives, outside the
// line. Every member function runs on the message queue; the processor has no locks.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/unique_function.hpp"
#include "protocol/generations.hpp"
#include "protocol/output.hpp"

namespace revozo {

class MCPMessageProcessor;

// The request in flight: the message the processor has taken and not yet ended. The processor
// keeps it, and the reply reaches it through the processor; nothing else keeps a request.
struct RequestInFlight {
  MessageId id;  // none for a notification; JSON null counts as one
  Generation generation = Generation::handshake;
  bool cancelled = false;  // by the host: the request is then ended without a reply
  // How its handler's work is stopped, registered by a handler whose work goes on after it
  // returns; run once, on cancellation.
  std::function<void()> stop;
};

// The one reply owed to a message the processor has taken, and the end of its handling. Whoever
// holds it ends the message exactly once: by sending its reply, or by finishing it. A reply is
// owed when the message has an id and the host has not cancelled it; a message ended without its
// owed reply, whether finished, dropped, or lost to a failure part way, is answered with the
// internal error (-32603) instead, so that the host never waits for an id in vain and never gets
// two replies. The reply writes the envelope and its generation's result wrapper itself. Once
// the message is ended the instance is empty; so is a moved-from one. It must end on the message
// queue, and it does not keep the processor alive: one that outlives it ends nothing and writes
// nothing.
class PendingReply {
 public:
  PendingReply() = default;
  // The message in progress in `processor`.
  explicit PendingReply(std::weak_ptr<MCPMessageProcessor> processor);
  // A reply of its own for `id` on `output`, in no processor, in the handshake generation:
  // ending it only writes.
  PendingReply(MessageOutput& output, MessageId id);
  PendingReply(PendingReply&& other) noexcept;
  PendingReply& operator=(PendingReply&& other) noexcept;
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // Ends the message if nobody has, as finish() does.
  ~PendingReply();

  explicit operator bool() const { return armed_; }
  // The message's id (JSON null counts as one); none for an empty instance. Valid while this
  // instance holds the message.
  const MessageId& id() const;
  bool hasId() const { return id().has_value(); }
  // Whether the host has cancelled the message: it is then ended without a reply.
  bool cancelled() const;
  // Registers how the work begun for this message is stopped if the host cancels it.
  void onCancel(std::function<void()> stop);

  // Write the result and end the message. `writeMembers` writes the members of the result object
  // (`members` is them), without its braces; the reply puts them in its generation's wrapper,
  // with the caching members of the stateless revision when `cacheable` (whose wrapper has
  // members of its own on either side, so a result there is never without members). A request
  // without an id is answered with a null "id"; a cancelled one is not answered.
  void sendResult(const WriteText& writeMembers, bool cacheable = false);
  void sendResult(std::string_view members, bool cacheable = false);
  void sendError(std::int64_t code, std::string_view message, std::string_view data = {});
  // Ends the message without a reply of its own: the internal error is written if one is owed.
  void finish();
  // The same, for a message whose reply could not be made for lack of memory.
  void finishOutOfMemory();

 private:
  // The request this instance ends: the processor's in flight (the processor is held in
  // `locked` meanwhile), or this instance's own; none once the processor is gone.
  RequestInFlight* request(std::shared_ptr<MCPMessageProcessor>& locked) const;
  MessageOutput* output(const std::shared_ptr<MCPMessageProcessor>& locked) const;
  // Writes the reply `write` makes unless the message was cancelled, then ends it; `write` is
  // given the output and the request.
  template <typename Write>
  void writeAndEnd(Write&& write);
  // Empties this instance, then lets the processor take its next message.
  void moveOn(std::shared_ptr<MCPMessageProcessor>& locked);
  void endUnanswered(std::string_view unansweredMessage);

  std::weak_ptr<MCPMessageProcessor> processor_;
  MessageOutput* ownOutput_ = nullptr;  // set only for a reply in no processor
  std::optional<RequestInFlight> own_;
  bool armed_ = false;
};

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
  void finishInput();
  void processNextMessage();

  bool processingMessage() const { return processingMessage_; }
  std::size_t queuedMessageCount() const { return queuedMessages_.size(); }

 private:
  friend class PendingReply;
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
