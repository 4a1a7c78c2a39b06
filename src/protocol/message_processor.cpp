// The message processor: one message at a time, in arrival order, dispatched by method.
#include "protocol/message_processor.hpp"

#include <cassert>
#include <exception>
#include <string>

#include "platform/out_of_memory.hpp"

namespace revozo {

namespace {
constexpr const char* kDefaultProtocolVersion = "2025-06-18";
constexpr std::int64_t kInvalidRequest = -32600;
constexpr std::int64_t kMethodNotFound = -32601;
}  // namespace

FinishCurrentMessage& FinishCurrentMessage::operator=(FinishCurrentMessage&& other) noexcept {
  assert(!armed_ && "a message's finish callback was dropped without being called");
  processor_ = std::move(other.processor_);
  armed_ = std::exchange(other.armed_, false);
  return *this;
}

FinishCurrentMessage::~FinishCurrentMessage() {
  if (!armed_) return;
  // Only a handler that ran out of memory part way may drop its finish; the message is
  // finished all the same, so the next one is taken.
  assert(std::uncaught_exceptions() > 0 && "a message's finish callback was dropped without being called");
  (*this)();
}

void FinishCurrentMessage::operator()() {
  assert(armed_ && "a message's finish callback was called twice");
  if (!armed_) return;
  armed_ = false;
  // Emptied before the processor moves on: taking the next message may destroy or move the
  // holder of this instance, so nothing here touches it afterwards.
  const std::weak_ptr<MCPMessageProcessor> processor = std::exchange(processor_, {});
  if (auto locked = processor.lock()) locked->finishCurrentMessage();
}

MCPMessageProcessor::MCPMessageProcessor(MessageOutput& output, std::vector<Method> methods,
                                         std::function<void()> exitProcess)
    : output_(output), methods_(std::move(methods)), exitProcess_(std::move(exitProcess)) {}

void MCPMessageProcessor::enqueueMessage(json::object message) {
  queuedMessages_.push_back(std::move(message));
  processNextMessage();
}

void MCPMessageProcessor::finishInput() {
  inputClosed_ = true;
  processNextMessage();
}

void MCPMessageProcessor::finishCurrentMessage() {
  processingMessage_ = false;
  processNextMessage();
}

void MCPMessageProcessor::processNextMessage() {
  if (draining_ || exited_) return;
  draining_ = true;
  while (!processingMessage_) {
    if (queuedMessages_.empty()) {
      if (inputClosed_) {
        exited_ = true;
        draining_ = false;
        exitProcess_();
        return;
      }
      draining_ = false;
      return;
    }
    json::object message = std::move(queuedMessages_.front());
    queuedMessages_.pop_front();
    processingMessage_ = true;
    handleMessage(message);
  }
  draining_ = false;
}

namespace {

// The reply to "initialize" for the given "params" member (or none).
json::object initializeResult(const json::value* params) {
  json::string_view version = kDefaultProtocolVersion;
  if (params && params->is_object()) {
    if (const json::value* requested = params->get_object().if_contains("protocolVersion");
        requested && requested->is_string()) {
      version = requested->get_string();
    }
  }
  json::object result;
  result.emplace("protocolVersion", version);
  result.emplace("capabilities", json::object{{"tools", json::object{{"listChanged", false}}}});
  result.emplace("serverInfo", json::object{{"name", "revozo-native-agent"}, {"version", "0.2.0"}});
  return result;
}

}  // namespace

Method initializeMethod(MessageOutput& output) {
  return Method{"initialize", [&output](const json::object& message, const MessageId& id, FinishCurrentMessage finish) {
                  // Answered with or without an id; without one the reply carries a null "id".
                  std::string result;
                  JsonError error;
                  if (appendCompactJson(initializeResult(message.if_contains("params")), result, &error)) {
                    writeResultResponse(output, id, result);
                  } else {
                    writeEncodingFailure(output, error);
                  }
                  finish();
                }};
}

void MCPMessageProcessor::handleMessage(const json::object& message) {
  FinishCurrentMessage finish(weak_from_this());
  // A reply that cannot be built for lack of memory gets the encoding diagnostic in its place,
  // and the next message is taken all the same.
  if (!withinMemory([&] { dispatchMessage(message, finish); })) {
    writeOutOfMemoryFailure(output_);
    if (finish) finish();
  }
}

void MCPMessageProcessor::dispatchMessage(const json::object& message, FinishCurrentMessage& finish) {
  MessageId id;
  if (const json::value* value = message.if_contains("id")) id = *value;
  const json::value* method = message.if_contains("method");

  if (!method || !method->is_string()) {
    if (id) writeErrorResponse(output_, id, kInvalidRequest, "Invalid Request");
    finish();
    return;
  }
  const std::string_view name(method->get_string().data(), method->get_string().size());
  for (const Method& served : methods_) {
    if (served.name == name) {
      served.handle(message, id, std::move(finish));
      return;
    }
  }
  if (id) writeErrorResponse(output_, id, kMethodNotFound, "Unknown method: " + std::string(name));
  finish();
}

}  // namespace revozo
