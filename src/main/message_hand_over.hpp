// Hands the reader's messages, and the end of input, to the message queue in memory taken before
// they are read, so that a message whose id has been read always reaches the processor and the end
// of input always arrives, however little memory is left by then. It is made before the reader
// starts; then the reader's thread alone calls it (makeRoom, handOn, end), and what it hands on
// runs on the queue's thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/json.hpp"
#include "platform/serial_queue.hpp"

namespace revozo {

class MessageHandOver {
 public:
  // `deliver` (once for each message handed on) and `onEnd` (once, last) run on the queue. Takes
  // the end of input's turn in advance: throws when there is no memory for it.
  MessageHandOver(SerialQueue& queue, std::function<void(json::object)> deliver, SerialQueue::Task onEnd);
  // Sends what is left: the room made for a message (empty, so nothing is delivered), then the end.
  ~MessageHandOver() = default;
  MessageHandOver(const MessageHandOver&) = delete;
  MessageHandOver& operator=(const MessageHandOver&) = delete;

  // Makes room for the next message, unless it is made already; throws when there is no memory
  // for it, and nothing has changed then. Called before a line is read into a message.
  void makeRoom();
  // Hands `message` on in the room made for it, allocating nothing; without room it makes some
  // first, which may throw as makeRoom does.
  void handOn(json::object message);
  // Sends the end of input after everything handed on; once.
  void end() noexcept;

 private:
  struct Room {
    std::optional<json::object> message;
  };

  SerialQueue& queue_;
  std::shared_ptr<const std::function<void(json::object)>> deliver_;
  // Declared before reserved_, so that it is sent after it.
  SerialQueue::Reservation end_;
  SerialQueue::Reservation reserved_;  // the turn of the room made, if any
  Room* room_ = nullptr;               // owned by the task reserved
};

}  // namespace revozo
