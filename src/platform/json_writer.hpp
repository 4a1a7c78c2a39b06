// JSON writing, our own. A number is written as the shortest text that reads back as the same
// value, and a double always as a double: 1e2 read as a double comes out 100.0, 1.50 comes out
// 1.5, and an integer stays an integer. The writer's one refusal is a number that is not
// finite. Any thread; pure. Running out of memory is thrown (std::bad_alloc).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/block_text.hpp"
#include "platform/json.hpp"

namespace revozo {

// The writer's one failure of its own, its code and how it reads.
inline constexpr int kJsonWriteNonFiniteNumber = 1;
inline constexpr std::string_view kNonFiniteNumberText = "Invalid number value (infinite or NaN) in JSON write.";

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

// The pieces of appendPrettyJsonEscaped's text, for a writer that makes it from a JSON text
// instead of a value; none of them allocates. A string's contents (without its quotes), escaped
// as JSON and then once more for the literal:
void appendTwiceEscapedJsonString(std::string_view text, BlockText& out);
// A number, as the writer writes it; the double must be finite.
void appendJsonNumber(std::int64_t number, BlockText& out);
void appendJsonNumber(std::uint64_t number, BlockText& out);
void appendJsonNumber(double number, BlockText& out);

}  // namespace revozo
