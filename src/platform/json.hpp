// JSON reading and writing. Reading uses Boost.JSON's value model with our own depth limit;
// writing is our own, so numbers come out the way they went in (0.5 as 0.5, never 5E-1).
// Every function here is pure and may run on any thread.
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

// Codes of the writer's own failures; the reader's codes are Boost.JSON's.
inline constexpr int kJsonWriteNonFiniteNumber = 1;
// Reading or writing ran out of memory; negative, so apart from every code of Boost.JSON's.
inline constexpr int kJsonOutOfMemory = -1;

// Parses UTF-8 JSON text whose top level must be an object or an array. White space around
// the value is allowed; anything else after it is an error.
std::optional<json::value> parseJsonContainer(std::string_view text, JsonError* error);

// The double nearest to the JSON number `text`, correctly rounded (out of range: infinity or zero,
// with its sign); `parsed` when the text is not a number.
double nearestDouble(std::string_view text, double parsed);

// Compact JSON: no white space outside strings. Appends to `out`; on failure returns false,
// fills `error` and leaves `out` in an unspecified state.
bool appendCompactJson(const json::value& value, std::string& out, JsonError* error);
bool appendCompactJson(const json::object& object, std::string& out, JsonError* error);

// Pretty JSON: two-space indentation, "key": value, no trailing blanks, no final newline.
bool appendPrettyJson(const json::value& value, std::string& out, JsonError* error);

// The pretty text exactly as it reads inside a JSON string literal (without the quotes): the
// same as appendPrettyJson followed by appendEscapedJsonString, in one pass.
bool appendPrettyJsonEscaped(const json::value& value, std::string& out, JsonError* error);

// Appends `text` as the contents of a JSON string literal (without the quotes).
void appendEscapedJsonString(std::string_view text, std::string& out);
void appendEscapedJsonString(std::string_view text, BlockText& out);

// What one reading pass over a JSON text found, without building its value.
struct JsonTextCheck {
  // Set when the text cannot be read: exactly what parseJsonContainer reports for it.
  std::optional<JsonError> readError;
  // Some object repeats a key. The value model keeps only the last value, at the first key's
  // place, which a pass over the text cannot write: such a text is written through the model.
  bool repeatsKey = false;
  // The writer would refuse a value (a number that is not finite).
  std::optional<JsonError> writeError;
  // The value of the watched member of a top-level object when it is a scalar; null when it is
  // an object or an array; absent when there is no such member. The last one counts.
  std::optional<json::value> watchedMember;
};

// Reads `text` as parseJsonContainer does. `watchedKey` names one member of a top-level object
// to report.
JsonTextCheck checkJsonText(std::string_view text, std::string_view watchedKey);

// What appendPrettyJsonEscaped writes for the value of a text, made ready in advance so that
// writing it allocates nothing and cannot fail: it can go straight into a line that is already
// leaving. It is written from the text itself wherever it can be. It refers to the text, which
// must outlive it.
class PrettyJsonEscaped {
 public:
  // For a text that checkJsonText read without a readError. Returns nothing, with `error`
  // filled, when the writer refuses a value or memory runs out (kJsonOutOfMemory).
  static std::optional<PrettyJsonEscaped> prepare(std::string_view text, const JsonTextCheck& check, JsonError* error);

  PrettyJsonEscaped(PrettyJsonEscaped&&) noexcept;
  PrettyJsonEscaped& operator=(PrettyJsonEscaped&&) noexcept;
  ~PrettyJsonEscaped();

  void writeTo(BlockText& out) const;

 private:
  struct Prepared;
  explicit PrettyJsonEscaped(std::unique_ptr<Prepared> prepared);
  std::unique_ptr<Prepared> prepared_;
};

}  // namespace revozo
