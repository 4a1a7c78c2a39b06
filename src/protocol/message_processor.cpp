// The message processor: one message at a time, in arrival order, dispatched by generation and
// method; cancellations acted on as they arrive.
#include "protocol/message_processor.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <exception>
#include <string>

#include "platform/out_of_memory.hpp"

namespace revozo {

namespace {
// What "initialize" answers when the client names no version at all.
constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";
// The handshake versions served; a client that asks for another gets the latest of them.
constexpr std::array<std::string_view, 4> kHandshakeVersions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                               "2025-11-25"};
constexpr std::string_view kLatestHandshakeVersion = kHandshakeVersions.back();

constexpr std::int64_t kInvalidRequest = -32600;
constexpr std::int64_t kMethodNotFound = -32601;
constexpr std::int64_t kInvalidParams = -32602;
constexpr std::int64_t kUnsupportedProtocolVersion = -32022;

constexpr std::string_view kCancelled = "notifications/cancelled";

std::string_view viewOf(const json::string& text) { return {text.data(), text.size()}; }

// params._meta of a message, when both are objects.
const json::object* metaOf(const json::object& message) {
  const json::value* params = message.if_contains("params");
  if (!params || !params->is_object()) return nullptr;
  const json::value* meta = params->get_object().if_contains("_meta");
  return meta && meta->is_object() ? &meta->get_object() : nullptr;
}

// The same text as the JSON library takes it.
json::string_view jsonView(std::string_view text) { return {text.data(), text.size()}; }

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

bool FinishCurrentMessage::cancelled() const {
  if (!armed_) return false;
  const auto locked = processor_.lock();
  return locked && locked->currentCancelled_;
}

MCPMessageProcessor::MCPMessageProcessor(MessageOutput& output, std::vector<Method> methods,
                                         std::function<void()> exitProcess)
    : output_(output), methods_(std::move(methods)), exitProcess_(std::move(exitProcess)) {}

void MCPMessageProcessor::enqueueMessage(json::object message) {
  if (!message.contains("id")) {
    if (const json::value* method = message.if_contains("method");
        method && method->is_string() && viewOf(method->get_string()) == kCancelled) {
      cancelRequest(message);
      return;
    }
  }
  queuedMessages_.push_back(std::move(message));
  processNextMessage();
}

// The request named by params.requestId, compared as a JSON value: the one in progress, else the
// oldest one still queued. "initialize" is never cancelled; a request already answered, or one
// that was never seen, is no longer anywhere to be found.
void MCPMessageProcessor::cancelRequest(const json::object& cancellation) {
  const json::value* params = cancellation.if_contains("params");
  if (!params || !params->is_object()) return;
  const json::value* requestId = params->get_object().if_contains("requestId");
  if (!requestId) return;

  if (processingMessage_ && currentMethod_ && !currentCancelled_ && currentId_ && *currentId_ == *requestId) {
    currentCancelled_ = true;
    if (currentMethod_->stop) currentMethod_->stop();
    return;
  }
  const auto named = std::find_if(queuedMessages_.begin(), queuedMessages_.end(), [requestId](const json::object& m) {
    const json::value* id = m.if_contains("id");
    if (!id || *id != *requestId) return false;
    const json::value* method = m.if_contains("method");
    return !(method && method->is_string() && viewOf(method->get_string()) == "initialize");
  });
  if (named != queuedMessages_.end()) queuedMessages_.erase(named);
}

void MCPMessageProcessor::finishInput() {
  inputClosed_ = true;
  processNextMessage();
}

void MCPMessageProcessor::finishCurrentMessage() {
  processingMessage_ = false;
  currentMethod_ = nullptr;
  currentCancelled_ = false;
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

// The version "initialize" answers: the client's own when it is served, the latest served one
// when it asks for another (whatever it sent), and the long-standing default when it names none.
std::string_view handshakeVersion(const json::value* params) {
  if (!params || !params->is_object()) return kDefaultProtocolVersion;
  const json::value* requested = params->get_object().if_contains("protocolVersion");
  if (!requested) return kDefaultProtocolVersion;
  if (requested->is_string()) {
    const auto served = std::find(kHandshakeVersions.begin(), kHandshakeVersions.end(), viewOf(requested->get_string()));
    if (served != kHandshakeVersions.end()) return *served;
  }
  return kLatestHandshakeVersion;
}

// The reply to "initialize" for the given "params" member (or none).
json::object initializeResult(const json::value* params) {
  const std::string_view version = handshakeVersion(params);
  json::object result;
  result.emplace("protocolVersion", jsonView(version));
  result.emplace("capabilities", json::object{{"tools", json::object{{"listChanged", false}}}});
  result.emplace("serverInfo", json::object{{"name", jsonView(kServerName)}, {"version", jsonView(kServerVersion)}});
  return result;
}

// The stateless revision's checks of a request's params._meta, in this order: the version must
// be a string naming the revision served, and the client's capabilities an object. Writes the
// error reply and returns false when one fails.
bool acceptStatelessRequest(MessageOutput& output, const MessageId& id, const json::object& meta,
                            const json::value& version) {
  if (!version.is_string()) {
    writeErrorResponse(output, id, kInvalidParams, std::string(kProtocolVersionKey) + " must be a string");
    return false;
  }
  const std::string_view requested = viewOf(version.get_string());
  if (requested != kStatelessVersion) {
    std::string data = R"({"supported":[")" + std::string(kStatelessVersion) + R"("],"requested":")";
    appendEscapedJsonString(requested, data);
    data.append(R"("})");
    writeErrorResponse(output, id, kUnsupportedProtocolVersion, "Unsupported protocol version", data);
    return false;
  }
  const json::value* capabilities = meta.if_contains(jsonView(kClientCapabilitiesKey));
  if (!capabilities) {
    writeErrorResponse(output, id, kInvalidParams, "Missing " + std::string(kClientCapabilitiesKey) + " in _meta");
    return false;
  }
  if (!capabilities->is_object()) {
    writeErrorResponse(output, id, kInvalidParams, std::string(kClientCapabilitiesKey) + " must be an object");
    return false;
  }
  return true;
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

Method pingMethod(MessageOutput& output) {
  return Method{"ping", [&output](const json::object&, const MessageId& id, FinishCurrentMessage finish) {
                  if (id) writeResultResponse(output, id, "{}");
                  finish();
                }};
}

Method discoverMethod(MessageOutput& output) {
  return Method{"server/discover",
                [&output](const json::object&, const MessageId& id, FinishCurrentMessage finish) {
                  writeResultResponse(output, id, [](BlockText& result) {
                    result.append(kStatelessResultHead);
                    result.append(R"("supportedVersions":[")");
                    result.append(kStatelessVersion);
                    result.append(R"("],"capabilities":{"tools":{}},)");
                    result.append(kCacheHints);
                    result.append(kStatelessResultTail);
                  });
                  finish();
                },
                Generation::stateless};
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

const Method* MCPMessageProcessor::findMethod(std::string_view name, Generation generation) const {
  for (const Method& served : methods_) {
    if (served.generation == generation && served.name == name) return &served;
  }
  return nullptr;
}

void MCPMessageProcessor::dispatchMessage(const json::object& message, FinishCurrentMessage& finish) {
  currentId_.reset();
  if (const json::value* value = message.if_contains("id")) currentId_ = *value;
  const MessageId& id = currentId_;
  const json::value* method = message.if_contains("method");

  if (!method || !method->is_string()) {
    if (id) writeErrorResponse(output_, id, kInvalidRequest, "Invalid Request");
    finish();
    return;
  }
  const std::string_view name = viewOf(method->get_string());

  const json::object* meta = metaOf(message);
  const json::value* version = meta ? meta->if_contains(jsonView(kProtocolVersionKey)) : nullptr;
  const Generation generation = version ? Generation::stateless : Generation::handshake;
  if (generation == Generation::stateless) {
    // A notification of this revision is neither answered nor acted on.
    if (!id || !acceptStatelessRequest(output_, id, *meta, *version)) {
      finish();
      return;
    }
  }

  if (const Method* served = findMethod(name, generation)) {
    currentMethod_ = served;
    served->handle(message, id, std::move(finish));
    return;
  }
  if (generation == Generation::handshake && findMethod(name, Generation::stateless)) {
    // A method only the stateless revision has, without the version that selects it.
    if (id) writeErrorResponse(output_, id, kInvalidParams, "Missing " + std::string(kProtocolVersionKey) + " in _meta");
  } else if (id) {
    writeErrorResponse(output_, id, kMethodNotFound, "Unknown method: " + std::string(name));
  }
  finish();
}

}  // namespace revozo
