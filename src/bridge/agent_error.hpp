// Why an agent call has no reply, in the words the assistant is shown: the text is made where
// the failure arises, and it is all that travels with the failure.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/json.hpp"

namespace revozo {

class MCPAgentError {
 public:
  explicit MCPAgentError(std::string text) : text_(std::in_place_type<std::string>, std::move(text)) {}
  // A text that outlives every error, such as a literal: held without a copy, so that the
  // error is made without memory.
  static MCPAgentError lasting(std::string_view text) { return MCPAgentError(Lasting{}, text); }

  std::string_view text() const {
    return std::visit([](const auto& text) { return std::string_view(text); }, text_);
  }

  // The JSON reader's or writer's failure, in its own words.
  static MCPAgentError fromJson(const JsonError& error) { return MCPAgentError(error.description); }
  // A call that could not be made, or whose reply could not be held or shown, for lack of
  // memory: the system's text for that, made without any.
  static MCPAgentError outOfMemory();

 private:
  struct Lasting {};
  MCPAgentError(Lasting, std::string_view text) : text_(std::in_place_type<std::string_view>, text) {}

  std::variant<std::string_view, std::string> text_;
};

}  // namespace revozo
