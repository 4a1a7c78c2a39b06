// Comparison of JSON texts as values, for test assertions: object member order and white
// space never matter; number kinds do (1 and 1.0 differ), as do string contents exactly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json.hpp"

namespace revozo::testing {

// Succeeds when both texts parse and denote the same JSON value; the message on failure
// shows both texts (or the parse error).
::testing::AssertionResult JsonTextEquals(std::string_view actual, std::string_view expected);

// Succeeds when `actualStdout` has exactly as many lines as `expectedLines` and each line
// equals its counterpart as JSON.
::testing::AssertionResult JsonLinesEqual(const std::string& actualStdout,
                                          const std::vector<std::string>& expectedLines);

}  // namespace revozo::testing
