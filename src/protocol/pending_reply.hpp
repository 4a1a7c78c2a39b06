// The reply owed to the message the processor has in progress, and the end of its handling.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "protocol/generations.hpp"
#include "protocol/output.hpp"

namespace revozo {

class MCPMessageProcessor;
class StopSignal;

// The internal error, which answers a request ended without the reply it was owed, and what it
// says when memory ran out.
inline constexpr std::int64_t kInternalErrorCode = -32603;
inline constexpr std::string_view kNotEnoughMemoryMessage = "Internal error: not enough memory";

// The request in flight: the message the processor has taken and not yet ended. The processor
// keeps it, and the reply reaches it through the processor; nothing else keeps a request.
struct RequestInFlight {
  MessageId id;  // none for a notification; JSON null counts as one
  Generation generation = Generation::handshake;
  bool cancelled = false;  // by the host: the request is then ended without a reply
  // What stops the work its handler began, when that work goes on after the handler returns;
  // the host's cancellation stops it.
  std::shared_ptr<StopSignal> stop;
};

// The one reply owed to a message the processor has taken, and the end of its handling. Whoever
// holds it ends the message exactly once: by sending its reply, or by finishing it. A reply is
// owed when the message has an id and the host has not cancelled it; a message ended without its
// owed reply, whether finished, dropped, or lost to a failure part way, is answered with the
// internal error instead, so that the host never waits for an id in vain and never gets two
// replies. The reply writes the envelope and its generation's result wrapper itself. Once the
// message is ended the instance is empty; so is a moved-from one. It must end on the message
// queue, and it does not keep the processor alive: one that outlives it ends nothing and writes
// nothing.
class PendingReply {
 public:
  PendingReply() = default;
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
  // Whether the host has cancelled the message: it is then ended without a reply.
  bool cancelled() const;
  // Gives the message the signal that stops the work begun for it; the host's cancellation
  // stops it.
  void stopOnCancel(std::shared_ptr<StopSignal> stop);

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
  friend class MCPMessageProcessor;
  // The message in progress in `processor`.
  explicit PendingReply(std::weak_ptr<MCPMessageProcessor> processor);

  // The processor whose message this instance holds; none when it holds none, or the processor
  // is gone.
  std::shared_ptr<MCPMessageProcessor> holder() const;
  // Writes the reply `write` makes unless the message was cancelled, then ends it; `write` is
  // given the output and the request.
  template <typename Write>
  void writeAndEnd(Write&& write);
  void endUnanswered(std::string_view unansweredMessage);
  // Empties this instance, then lets `processor` take its next message.
  void moveOn(const std::shared_ptr<MCPMessageProcessor>& processor);

  std::weak_ptr<MCPMessageProcessor> processor_;
  bool armed_ = false;
};

}  // namespace revozo
