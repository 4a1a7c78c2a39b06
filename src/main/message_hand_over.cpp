// Handing messages and the end of input to the message queue in turns reserved beforehand.
#include "main/message_hand_over.hpp"

#include <utility>

namespace revozo {

MessageHandOver::MessageHandOver(SerialQueue& queue, std::function<void(json::object)> deliver,
                                 SerialQueue::Task onEnd)
    : queue_(queue),
      deliver_(std::make_shared<const std::function<void(json::object)>>(std::move(deliver))),
      end_(queue.reserve(std::move(onEnd))) {}

void MessageHandOver::makeRoom() {
  if (room_) return;
  auto room = std::make_unique<Room>();
  Room* made = room.get();
  reserved_ = queue_.reserve([deliver = deliver_, room = std::move(room)] {
    if (room->message) (*deliver)(std::move(*room->message));
  });
  room_ = made;
}

void MessageHandOver::handOn(json::object message) {
  makeRoom();
  room_->message.emplace(std::move(message));
  room_ = nullptr;
  reserved_.send();
}

void MessageHandOver::end() noexcept {
  reserved_.send();  // room made but unused: it delivers nothing
  room_ = nullptr;
  end_.send();
}

}  // namespace revozo
