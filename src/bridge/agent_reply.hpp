// An agent reply as the assistant will see it: read and checked once, where it arrives, and
// kept only as its pretty text already escaped for the tool result's JSON string, together with
// whether it reports failure. The value itself is never built unless the text needs it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace revozo {

class AgentReply {
 public:
  // Reads the agent's reply, which must be a JSON object or array. On a reading failure returns
  // nothing and fills `error` as parseJsonContainer does.
  static std::optional<AgentReply> read(std::string_view text, JsonError* error);

  // The same for a reply already read into a value.
  static AgentReply fromValue(const json::value& reply);

  // The pretty-printed reply as it reads inside a JSON string literal (without the quotes); in
  // its place, when the reply cannot be written as JSON, the writer's description of why.
  const TextChunks& escapedText() const { return escapedText_; }

  // Whether the reply reports failure: an object whose "ok" reads as false.
  bool isError() const { return isError_; }

 private:
  explicit AgentReply(std::size_t expectedSize) : escapedText_(expectedSize) {}
  void setUnwritable(const JsonError& writeError);

  TextChunks escapedText_;
  bool isError_ = false;
};

// Whether the value of an agent reply's "ok" member reads as false.
bool okValueIsFalse(const json::value& ok);

// Whether an agent reply reports failure: an object whose "ok" reads as false.
bool agentReplyIsError(const json::value& agentReply);

}  // namespace revozo
