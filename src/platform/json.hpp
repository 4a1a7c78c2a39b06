// JSON reading and writing. Reading uses Boost.JSON's value model with our own depth limit;
// writing is our own, so numbers come out the way they went in (0.5 as 0.5, never 5E-1).
// Every function here may run on any thread; all but the reply text's are pure. Running out of
// memory is thrown (std::bad_alloc), as by the standard library; every other failure is a value.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "platform/block_text.hpp"

namespace revozo {

namespace json = boost::json;

// Deep page trees from the agent must pass; reading, writing and destroying a value this deep
// stays well inside a thread's stack.
inline constexpr std::size_t kMaxJsonDepth = 1000;

// A failure of the JSON reader or writer, in their own error domain.
struct JsonError {
  int code = 0;
  std::string description;
};

// The writer's one failure of its own, its code and how it reads; the reader's codes are
// Boost.JSON's.
inline constexpr int kJsonWriteNonFiniteNumber = 1;
inline constexpr std::string_view kNonFiniteNumberText = "Invalid number value (infinite or NaN) in JSON write.";
// How a text that is neither an object nor an array is refused where one of them is expected.
inline constexpr const char* kNotAContainer = "JSON text did not start with array or object.";

// Parses UTF-8 JSON text whose top level must be an object or an array. White space around
// the value is allowed; anything else after it is an error.
std::optional<json::value> parseJsonContainer(std::string_view text, JsonError* error);

// The double nearest to the JSON number `text`, correctly rounded (out of range: infinity or zero,
// with its sign); `parsed` when the text is not a number.
double nearestDouble(std::string_view text, double parsed);
// The same for a number whose text the parser handed over in pieces: `pieces` (emptied here),
// then `last`.
double nearestDouble(std::string& pieces, std::string_view last, double parsed);

// Compact JSON: no white space outside strings. Appends to `out`; on failure returns false,
// fills `error` and leaves `out` in an unspecified state.
bool appendCompactJson(const json::value& value, std::string& out, JsonError* error);
bool appendCompactJson(const json::object& object, std::string& out, JsonError* error);

// Whether `value` can be written at all: false, with `error` filled, when a number in it is not
// finite. Allocates nothing unless it fails.
bool jsonCanBeWritten(const json::value& value, JsonError* error);
// Compact JSON into a text that may already be leaving; `value` must be one that
// jsonCanBeWritten accepts. Allocates nothing.
void appendCompactJson(const json::value& value, BlockText& out);

// Pretty JSON (two-space indentation, "key": value, no trailing blanks, no final newline),
// exactly as it reads inside a JSON string literal (without the quotes): the pretty text with
// appendEscapedJsonString's escaping, made in one pass.
bool appendPrettyJsonEscaped(const json::value& value, std::string& out, JsonError* error);

// Appends `text` as the contents of a JSON string literal (without the quotes).
void appendEscapedJsonString(std::string_view text, std::string& out);
void appendEscapedJsonString(std::string_view text, BlockText& out);

// An agent's reply made ready to be shown: the text that appendPrettyJsonEscaped writes for the
// value the reply reads as, made in the same reading that finds whether the reply can be read
// and written at all. Once it is made, writing it allocates nothing and cannot fail, so it can go
// into a line that is already leaving; nothing of a reply that fails has been written anywhere.
// A text much longer than its reply (deep nesting, whose indentation is most of it), or one that
// no block of memory can be had for, is not held: it is written by reading the reply once more as it goes
// out, which needs no memory in proportion to it.
class PreparedReplyText {
 public:
  // Set when the reply cannot be read: exactly what parseJsonContainer reports for it.
  std::optional<JsonError> readError;
  // Set when the reply reads but its text cannot be made: the writer refuses a value (a number
  // that is not finite).
  std::optional<JsonError> writeError;
  // The value of the watched member of a top-level object when it is a scalar; null when it is
  // an object or an array; absent when there is no such member. The last one counts.
  std::optional<json::value> watchedMember;

  // Only when neither error is set.
  void writeTo(BlockText& out) const;

  PreparedReplyText();
  PreparedReplyText(PreparedReplyText&&) noexcept;
  PreparedReplyText& operator=(PreparedReplyText&&) noexcept;
  ~PreparedReplyText();

 private:
  struct Text;  // how the text is held
  friend PreparedReplyText prepareReplyText(std::string_view reply, std::string_view watchedKey);
  std::unique_ptr<Text> text_;
};

// Reads `reply` as parseJsonContainer does, once, and makes its text. `watchedKey` names one
// member of a top-level object to report. The result may refer to `reply`, which must outlive it.
// The memory of a large held text is kept for the next one, until releaseHeldTextMemory.
PreparedReplyText prepareReplyText(std::string_view reply, std::string_view watchedKey);

// Gives back the memory kept from the largest reply text made since the last call.
void releaseHeldTextMemory();

}  // namespace revozo
