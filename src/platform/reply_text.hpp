// An agent's reply as the tool result shows it: the text that appendPrettyJsonEscaped writes for
// the value the reply reads as. The reply is read once to find whether it can be shown at all,
// and read again as its text goes into the reply line, so that nothing of a reply that fails is
// written anywhere and writing the text needs no memory in proportion to it. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/block_text.hpp"
#include "platform/json.hpp"

namespace revozo {

class PreparedReplyText {
 public:
  // Set when the reply cannot be read: exactly what parseJsonContainer reports for it.
  std::optional<JsonError> readError;
  // Set when the reply reads but its text cannot be written: the writer refuses a value (a
  // number that is not finite).
  std::optional<JsonError> writeError;
  // The value of the watched member of a top-level object when it is a scalar; null when it is
  // an object or an array; absent when there is no such member. The last one counts.
  std::optional<json::value> watchedMember;

  // Only when neither error is set. Allocates nothing and cannot fail, so it can go into a line
  // that has begun.
  void writeTo(BlockText& out) const;

 private:
  friend PreparedReplyText prepareReplyText(std::string_view reply, std::string_view watchedKey);
  std::string_view reply_;
  // The text of a reply in which an object repeats a key, made through the value model, which
  // decides which of the values stays and where; such replies are rare.
  std::optional<std::string> modelText_;
};

// Reads `reply` once, as parseJsonContainer does. `watchedKey` names one member of a top-level
// object to report. The result refers to `reply`, which must outlive it.
PreparedReplyText prepareReplyText(std::string_view reply, std::string_view watchedKey);

}  // namespace revozo
