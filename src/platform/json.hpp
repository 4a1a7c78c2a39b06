// JSON reading: Boost.JSON's parser with our own depth limit, its value model, and numbers with
// a fraction or an exponent read to the nearest double from their own text. Any thread; pure.
// Running out of memory is thrown (std::bad_alloc), as by the standard library; every other
// failure is a value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace revozo {

namespace json = boost::json;

// Deep page trees from the agent must pass; reading, writing and destroying a value this deep
// stays well inside a thread's stack.
inline constexpr std::size_t kMaxJsonDepth = 1000;

// A failure of the JSON reader or writer: the reader's codes are Boost.JSON's, the writer's is
// kJsonWriteNonFiniteNumber.
struct JsonError {
  int code = 0;
  std::string description;
};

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

}  // namespace revozo
