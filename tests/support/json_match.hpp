// Comparison of JSON texts as values, for test assertions: object member order and white
// space never matter; number kinds do (1 and 1.0 differ), as do string contents exactly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/agent_reply.hpp"

namespace revozo::testing {

// Succeeds when both texts parse and denote the same JSON value; the message on failure
// shows both texts (or the parse error).
::testing::AssertionResult JsonTextEquals(std::string_view actual, std::string_view expected);

// Succeeds when `actualStdout` has exactly as many lines as `expectedLines` and each line
// equals its counterpart as JSON.
::testing::AssertionResult JsonLinesEqual(const std::string& actualStdout,
                                          const std::vector<std::string>& expectedLines);

// The value an agent reply's text shows: its escaped pretty text read back. Null when the text
// is not JSON (the writer's description of an unwritable reply).
json::value shownValue(const AgentReply& reply);

}  // namespace revozo::testing
