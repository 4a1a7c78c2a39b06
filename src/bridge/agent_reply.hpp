// An agent reply as the assistant will see it. It is read and checked once, where it arrives,
// and kept as the agent's own text together with what the check found; its pretty, escaped form
// is written only as the reply line goes out, straight from that text. The value itself is never
// built unless the text needs it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/text_chunks.hpp"

namespace revozo {

class AgentReply {
 public:
  // Reads the agent's reply, which must be a JSON object or array. On a reading failure returns
  // nothing and fills `error` as parseJsonContainer does. readOwned takes the text over and
  // keeps it without a copy.
  static std::optional<AgentReply> read(std::string_view text, JsonError* error);
  static std::optional<AgentReply> readOwned(std::string text, JsonError* error);
  static std::optional<AgentReply> readOwned(std::unique_ptr<char[]> text, std::size_t size, JsonError* error);
  // The same for a text already checked, as it arrived, by an AgentReplyCheck.
  static std::optional<AgentReply> readChecked(std::unique_ptr<char[]> text, std::size_t size, StreamedPrettyJson found,
                                               JsonError* error);

  // The same for a reply already read into a value. Throws std::bad_alloc when its text cannot
  // be made for lack of memory.
  static AgentReply fromValue(const json::value& reply);

  // Writes the pretty-printed reply as it reads inside a JSON string literal (without the
  // quotes); in its place, when the reply cannot be written as JSON, the writer's description
  // of why.
  void writeEscapedText(FlushingText& out) const;
  // The same text, whole.
  std::string escapedText() const;
  // Roughly how long that text is, for sizing buffers.
  std::size_t expectedEscapedSize() const;

  // Whether the reply reports failure: an object whose "ok" reads as false.
  bool isError() const { return isError_; }

 private:
  AgentReply() = default;
  static std::optional<AgentReply> check(AgentReply reply, JsonError* error);
  static std::optional<AgentReply> accept(AgentReply reply, StreamedPrettyJson found, JsonError* error);
  std::string_view source() const;
  void setUnwritable(const JsonError& writeError);

  // The agent's text, when the escaped text is written from it...
  std::string sourceString_;
  std::unique_ptr<char[]> sourceBytes_;
  std::size_t sourceSize_ = 0;
  // ...or the escaped text, made in advance.
  std::optional<TextChunks> prepared_;
  bool isError_ = false;
};

// The check of AgentReply::read, made while the reply arrives into the buffer it will be read
// from (see PrettyJsonCheck).
class AgentReplyCheck : public PrettyJsonCheck {
 public:
  explicit AgentReplyCheck(std::string_view buffer);
};

// Whether the value of an agent reply's "ok" member reads as false.
bool okValueIsFalse(const json::value& ok);

// Whether an agent reply reports failure: an object whose "ok" reads as false.
bool agentReplyIsError(const json::value& agentReply);

}  // namespace revozo
