// Ending the message in progress: its reply, or the internal error in its place.
#include "protocol/pending_reply.hpp"

#include <cassert>
#include <utility>

#include "protocol/message_processor.hpp"

namespace revozo {

namespace {
constexpr std::string_view kEndedWithoutReply = "Internal error: the request ended without a reply";
}  // namespace

PendingReply::PendingReply(std::weak_ptr<MCPMessageProcessor> processor)
    : processor_(std::move(processor)), armed_(true) {}

PendingReply::PendingReply(PendingReply&& other) noexcept
    : processor_(std::move(other.processor_)), armed_(std::exchange(other.armed_, false)) {}

PendingReply& PendingReply::operator=(PendingReply&& other) noexcept {
  if (this == &other) return *this;
  // The message this one was holding is ended, not forgotten.
  if (armed_) finish();
  processor_ = std::move(other.processor_);
  armed_ = std::exchange(other.armed_, false);
  return *this;
}

PendingReply::~PendingReply() {
  if (armed_) finish();
}

std::shared_ptr<MCPMessageProcessor> PendingReply::holder() const {
  return armed_ ? processor_.lock() : nullptr;
}

const MessageId& PendingReply::id() const {
  static const MessageId kNone;
  const std::shared_ptr<MCPMessageProcessor> processor = holder();
  return processor ? processor->current_.id : kNone;
}

bool PendingReply::cancelled() const {
  const std::shared_ptr<MCPMessageProcessor> processor = holder();
  return processor && processor->current_.cancelled;
}

void PendingReply::stopOnCancel(std::shared_ptr<StopSignal> stop) {
  if (const std::shared_ptr<MCPMessageProcessor> processor = holder()) processor->current_.stop = std::move(stop);
}

template <typename Write>
void PendingReply::writeAndEnd(Write&& write) {
  assert(armed_ && "a message was ended twice");
  if (!armed_) return;
  const std::shared_ptr<MCPMessageProcessor> processor = holder();
  // Written before anything is emptied: a write that fails for lack of memory leaves the
  // message to be ended with the internal error.
  if (processor && !processor->current_.cancelled) write(processor->output_, processor->current_);
  moveOn(processor);
}

void PendingReply::sendResult(const WriteText& writeMembers, bool cacheable) {
  writeAndEnd([&](MessageOutput& out, const RequestInFlight& inFlight) {
    // One reference captured, which the line's writer holds without allocating.
    const struct {
      bool stateless;
      bool cacheable;
      const WriteText& writeMembers;
    } parts{inFlight.generation == Generation::stateless, cacheable, writeMembers};
    writeResultResponse(out, inFlight.id, [&parts](BlockText& result) {
      if (!parts.stateless) {
        result.push_back('{');
        parts.writeMembers(result);
        result.push_back('}');
        return;
      }
      result.append(kStatelessResultHead);
      parts.writeMembers(result);
      if (parts.cacheable) {
        result.push_back(',');
        result.append(kCacheHints);
      }
      result.append(kStatelessResultTail);
    });
  });
}

void PendingReply::sendResult(std::string_view members, bool cacheable) {
  sendResult([members](BlockText& out) { out.append(members); }, cacheable);
}

void PendingReply::sendError(std::int64_t code, std::string_view message, std::string_view data) {
  writeAndEnd([&](MessageOutput& out, const RequestInFlight& inFlight) {
    writeErrorResponse(out, inFlight.id, code, message, data);
  });
}

void PendingReply::finish() { endUnanswered(kEndedWithoutReply); }

void PendingReply::finishOutOfMemory() { endUnanswered(kNotEnoughMemoryMessage); }

void PendingReply::endUnanswered(std::string_view unansweredMessage) {
  if (!armed_) return;
  const std::shared_ptr<MCPMessageProcessor> processor = holder();
  // Allocates nothing, so it cannot fail.
  if (processor && processor->current_.id && !processor->current_.cancelled) {
    writeErrorResponse(processor->output_, processor->current_.id, kInternalErrorCode, unansweredMessage);
  }
  moveOn(processor);
}

void PendingReply::moveOn(const std::shared_ptr<MCPMessageProcessor>& processor) {
  // Emptied before the processor moves on: taking the next message may destroy or move the
  // holder of this instance, so nothing here touches it afterwards.
  armed_ = false;
  processor_.reset();
  if (processor) processor->finishCurrentMessage();
}

}  // namespace revozo
