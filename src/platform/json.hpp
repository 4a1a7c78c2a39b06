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

#include "platform/text_chunks.hpp"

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

// Compact JSON: no white space outside strings. Appends to `out`; on failure returns false,
// fills `error` and leaves `out` in an unspecified state.
bool appendCompactJson(const json::value& value, std::string& out, JsonError* error);
bool appendCompactJson(const json::object& object, std::string& out, JsonError* error);

// Pretty JSON: two-space indentation, "key": value, no trailing blanks, no final newline.
bool appendPrettyJson(const json::value& value, std::string& out, JsonError* error);

// The pretty text exactly as it reads inside a JSON string literal (without the quotes): the
// same as appendPrettyJson followed by appendEscapedJsonString, in one pass.
bool appendPrettyJsonEscaped(const json::value& value, TextChunks& out, JsonError* error);

// Appends `text` as the contents of a JSON string literal (without the quotes).
void appendEscapedJsonString(std::string_view text, std::string& out);
void appendEscapedJsonString(std::string_view text, TextChunks& out);

// What checkPrettyJsonEscapedFromText found while it read.
struct StreamedPrettyJson {
  // The text was read. When false, `readError` says why, exactly as parseJsonContainer would.
  bool parsed = false;
  JsonError readError;
  // Some object repeats a key. The value model keeps only the last value, at the first key's
  // place, which a pass over the text cannot write: the caller goes through the value model.
  bool repeatsKey = false;
  // The writer would refuse a value (a number that is not finite).
  std::optional<JsonError> writeError;
  // The value of the watched member of a top-level object when it is a scalar; null when it is
  // an object or an array; absent when there is no such member.
  std::optional<json::value> watchedMember;
};

// Reads `text` as parseJsonContainer does, without building the value, and tells whether
// writePrettyJsonEscapedFromText can write it: it can when the result is parsed, repeats no key
// and has no write error. `watchedKey` names one member of a top-level object to report.
StreamedPrettyJson checkPrettyJsonEscapedFromText(std::string_view text, std::string_view watchedKey);

// The same check made while the text arrives, piece after piece, into one buffer that does not
// move: the reading overlaps the arrival, and the result is the one the whole text would give.
class PrettyJsonCheck {
 public:
  // `buffer` is where the whole text lies once it has arrived.
  PrettyJsonCheck(std::string_view buffer, std::string_view watchedKey);
  ~PrettyJsonCheck();
  PrettyJsonCheck(const PrettyJsonCheck&) = delete;
  PrettyJsonCheck& operator=(const PrettyJsonCheck&) = delete;

  // The first `size` bytes of the buffer have arrived.
  void arrived(std::size_t size);
  // The text is the first `size` bytes of the buffer, and complete.
  StreamedPrettyJson finish(std::size_t size);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Writes what appendPrettyJsonEscaped writes for the value of `text`, straight from the text,
// in one pass. Only for a text that checkPrettyJsonEscapedFromText found writable.
void writePrettyJsonEscapedFromText(std::string_view text, FlushingText& out);

}  // namespace revozo
