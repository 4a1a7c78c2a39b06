// JSON texts in test assertions: read into values, and compared as values (object member order
// and white space never matter; number kinds do, 1 and 1.0 differ, as do string contents).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json.hpp"

namespace revozo::testing {

// The value of a JSON text, read by the JSON library itself rather than the product's reader; a
// test failure, and null, when the text is not JSON.
json::value parse(std::string_view text);
// The same for a text that must be an object; a test failure, and an empty object, otherwise.
json::object parseObject(std::string_view text);

// Succeeds when both texts parse and denote the same JSON value; the message on failure
// shows both texts (or the parse error).
::testing::AssertionResult JsonTextEquals(std::string_view actual, std::string_view expected);

// Succeeds when `actualStdout` has exactly as many lines as `expectedLines` and each line
// equals its counterpart as JSON.
::testing::AssertionResult JsonLinesEqual(const std::string& actualStdout,
                                          const std::vector<std::string>& expectedLines);

}  // namespace revozo::testing
