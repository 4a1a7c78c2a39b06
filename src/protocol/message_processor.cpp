// The message processor: one message at a time, in arrival order, dispatched by generation and
// method; cancellations acted on as they arrive.
#include "protocol/message_processor.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>

#include "platform/io_lane.hpp"
#include "platform/json_writer.hpp"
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

// Whether a whole number held as a double is `wanted`: the double is finite, has no fraction and
// converts exactly.
template <typename Integer>
bool doubleIsInteger(double number, Integer wanted) {
  constexpr double kEnd = std::is_signed_v<Integer> ? 0x1p63 : 0x1p64;  // first value past the range
  constexpr double kStart = std::is_signed_v<Integer> ? -0x1p63 : 0.0;
  if (!(number >= kStart && number < kEnd) || std::trunc(number) != number) return false;
  return static_cast<Integer>(number) == wanted;
}

// Whether two ids name the same request: numbers by their value, whatever their notation (1, 1.0
// and 1e0 are one number), strings by their characters. No other kind of value names a request.
bool sameRequestId(const json::value& a, const json::value& b) {
  if (a.is_string() || b.is_string()) return a.is_string() && b.is_string() && a.get_string() == b.get_string();
  if (!a.is_number() || !b.is_number()) return false;
  if (a.kind() == b.kind()) return a == b;
  if (a.is_double() || b.is_double()) {
    const double number = a.is_double() ? a.get_double() : b.get_double();
    const json::value& other = a.is_double() ? b : a;
    return other.is_int64() ? doubleIsInteger(number, other.get_int64()) : doubleIsInteger(number, other.get_uint64());
  }
  const std::int64_t signedValue = a.is_int64() ? a.get_int64() : b.get_int64();
  const std::uint64_t unsignedValue = a.is_uint64() ? a.get_uint64() : b.get_uint64();
  return signedValue >= 0 && static_cast<std::uint64_t>(signedValue) == unsignedValue;
}

// Whether an id is one the stateless revision accepts: a string, or a number with no fraction.
bool isStatelessRequestId(const json::value& id) {
  if (id.is_string() || id.is_int64() || id.is_uint64()) return true;
  return id.is_double() && std::isfinite(id.get_double()) && std::trunc(id.get_double()) == id.get_double();
}

}  // namespace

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
  // Left as it was when there is no room to queue it: a request is then answered at once, ahead
  // of those before it, rather than never.
  if (!withinMemory([&] { queuedMessages_.push_back(std::move(message)); })) {
    if (const json::value* id = message.if_contains("id")) {
      writeErrorResponse(output_, *id, kInternalErrorCode, kNotEnoughMemoryMessage);
    }
    return;
  }
  processNextMessage();
}

// The request named by params.requestId, compared as an id: the one in progress, else the
// oldest one still queued. "initialize" is never cancelled; a request already answered, or one
// that was never seen, is no longer anywhere to be found.
void MCPMessageProcessor::cancelRequest(const json::object& cancellation) {
  const json::value* params = cancellation.if_contains("params");
  if (!params || !params->is_object()) return;
  const json::value* requestId = params->get_object().if_contains("requestId");
  if (!requestId) return;

  // Only a request whose handler holds it past its return is ever found in progress here.
  if (processingMessage_ && !current_.cancelled && current_.id && sameRequestId(*current_.id, *requestId)) {
    current_.cancelled = true;
    if (current_.stop) current_.stop->stop();
    return;
  }
  const auto named = std::find_if(queuedMessages_.begin(), queuedMessages_.end(), [requestId](const json::object& m) {
    const json::value* id = m.if_contains("id");
    if (!id || !sameRequestId(*id, *requestId)) return false;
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
  current_ = RequestInFlight{};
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
// when it asks for another, and the long-standing default when it names none as a string.
std::string_view handshakeVersion(const json::value* params) {
  if (!params || !params->is_object()) return kDefaultProtocolVersion;
  const json::value* requested = params->get_object().if_contains("protocolVersion");
  if (!requested || !requested->is_string()) return kDefaultProtocolVersion;
  const auto served = std::find(kHandshakeVersions.begin(), kHandshakeVersions.end(), viewOf(requested->get_string()));
  return served != kHandshakeVersions.end() ? *served : kLatestHandshakeVersion;
}

// The stateless revision's checks of a request's params._meta, in this order: the version must
// be a string naming the revision served, and the client's capabilities an object. Sends the
// error reply and returns false when one fails.
bool acceptStatelessRequest(PendingReply& reply, const json::object& meta, const json::value& version) {
  if (!version.is_string()) {
    reply.sendError(kInvalidParams, std::string(kProtocolVersionKey) + " must be a string");
    return false;
  }
  const std::string_view requested = viewOf(version.get_string());
  if (requested != kStatelessVersion) {
    std::string data = R"({"supported":[")" + std::string(kStatelessVersion) + R"("],"requested":")";
    appendEscapedJsonString(requested, data);
    data.append(R"("})");
    reply.sendError(kUnsupportedProtocolVersion, "Unsupported protocol version", data);
    return false;
  }
  const json::value* capabilities = meta.if_contains(jsonView(kClientCapabilitiesKey));
  if (!capabilities) {
    reply.sendError(kInvalidParams, "Missing " + std::string(kClientCapabilitiesKey) + " in _meta");
    return false;
  }
  if (!capabilities->is_object()) {
    reply.sendError(kInvalidParams, std::string(kClientCapabilitiesKey) + " must be an object");
    return false;
  }
  return true;
}

}  // namespace

Method initializeMethod() {
  return Method{.name = "initialize",
                .handle = [](const json::object& message, PendingReply& reply) {
                  const std::string_view version = handshakeVersion(message.if_contains("params"));
                  // Only fixed texts: nothing here to escape, and nothing to run out of memory for.
                  const auto writeMembers = [version](BlockText& result) {
                    result.append(R"("protocolVersion":")");
                    result.append(version);
                    result.append(R"(","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":")");
                    result.append(kServerName);
                    result.append(R"(","version":")");
                    result.append(kServerVersion);
                    result.append(R"("})");
                  };
                  reply.sendResult(writeMembers);
                },
                .handshake = true, .stateless = false, .answersNotification = true};
}

Method pingMethod() {
  return Method{.name = "ping",
                .handle = [](const json::object&, PendingReply& reply) { reply.sendResult(""); },
                .handshake = true, .stateless = false, .answersNotification = false};
}

Method discoverMethod() {
  return Method{.name = "server/discover",
                .handle = [](const json::object&, PendingReply& reply) {
                  reply.sendResult([](BlockText& result) {
                    result.append(R"("supportedVersions":[")");
                    result.append(kStatelessVersion);
                    result.append(R"("],"capabilities":{"tools":{}})");
                  }, /*cacheable=*/true);
                },
                .handshake = false, .stateless = true, .answersNotification = false};
}

void MCPMessageProcessor::handleMessage(json::object& message) {
  // The id is the request's while it is in flight: the reply is written with it and a
  // cancellation is matched against it.
  if (json::value* id = message.if_contains("id")) current_.id = std::move(*id);
  // An id that no line can carry has its own diagnostic in place of every reply to it, the
  // internal error included; that one is then all there is to say.
  const bool diagnoseOutOfMemory = !current_.id || jsonCanBeWritten(*current_.id, nullptr);
  // The handling of one message ends here, whatever it ran into. Memory that ran out part way
  // gets the encoding diagnostic, and the request, if its reply is still owed, the internal error;
  // the next message is taken all the same. A reply still owed after its handler returned is the
  // internal error alone.
  PendingReply reply(weak_from_this());
  if (!withinMemory([&] { dispatchMessage(message, reply); })) {
    if (diagnoseOutOfMemory) writeOutOfMemoryFailure(output_);
    if (reply) reply.finishOutOfMemory();
  }
}

const Method* MCPMessageProcessor::findMethod(std::string_view name, Generation generation) const {
  for (const Method& served : methods_) {
    if ((generation == Generation::stateless ? served.stateless : served.handshake) && served.name == name) {
      return &served;
    }
  }
  return nullptr;
}

void MCPMessageProcessor::dispatchMessage(const json::object& message, PendingReply& reply) {
  const bool hasId = current_.id.has_value();
  const json::value* method = message.if_contains("method");

  if (!method || !method->is_string()) {
    if (hasId) {
      reply.sendError(kInvalidRequest, "Invalid Request");
    } else {
      reply.finish();
    }
    return;
  }
  const std::string_view name = viewOf(method->get_string());

  const json::object* meta = metaOf(message);
  const json::value* version = meta ? meta->if_contains(jsonView(kProtocolVersionKey)) : nullptr;
  const Generation generation = version ? Generation::stateless : Generation::handshake;
  current_.generation = generation;
  if (generation == Generation::stateless) {
    // A notification of this revision is neither answered nor acted on.
    if (!hasId) {
      reply.finish();
      return;
    }
    // This revision's requests carry a string or an integer id; any other is no request, and
    // its reply carries a null id.
    if (!isStatelessRequestId(*current_.id)) {
      current_.id = json::value();
      reply.sendError(kInvalidRequest, "Invalid Request");
      return;
    }
    if (!acceptStatelessRequest(reply, *meta, *version)) return;
  }

  const Method* served = findMethod(name, generation);
  if (!hasId) {
    // A notification is handled, and answered with a null id, only where its method says so.
    if (served && served->answersNotification) {
      served->handle(message, reply);
    } else {
      reply.finish();
    }
  } else if (served) {
    served->handle(message, reply);
  } else if (generation == Generation::handshake && findMethod(name, Generation::stateless)) {
    // A method only the stateless revision has, without the version that selects it.
    reply.sendError(kInvalidParams, "Missing " + std::string(kProtocolVersionKey) + " in _meta");
  } else {
    reply.sendError(kMethodNotFound, "Unknown method: " + std::string(name));
  }
}

}  // namespace revozo
