// The JSON reader's limits and the writer's number, string and layout rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/json.hpp"
#include "platform/json_writer.hpp"

namespace revozo {
namespace {

std::string compact(std::string_view text) {
  JsonError error;
  auto value = parseJsonContainer(text, &error);
  EXPECT_TRUE(value) << text << ": " << error.description;
  std::string out;
  EXPECT_TRUE(appendCompactJson(*value, out, &error)) << error.description;
  return out;
}

// The pretty text of `value`: what appendPrettyJsonEscaped writes, read back as a JSON string.
std::string prettyText(const json::value& value) {
  JsonError error;
  std::string escaped;
  EXPECT_TRUE(appendPrettyJsonEscaped(value, escaped, &error)) << error.description;
  const auto back = parseJsonContainer("[\"" + escaped + "\"]", &error);
  EXPECT_TRUE(back) << error.description;
  return back ? std::string(back->as_array()[0].as_string()) : std::string();
}

TEST(JsonWriter, RoundTripsNumbersExactly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"[0.5]", "[0.5]"},
      {"[1.0]", "[1.0]"},
      {"[-0.0]", "[-0.0]"},
      {"[1e20]", "[1e+20]"},
      {"[0.1]", "[0.1]"},
      {"[1.7976931348623157e308]", "[1.7976931348623157e+308]"},
      {"[9223372036854775807]", "[9223372036854775807]"},
      {"[-9223372036854775808]", "[-9223372036854775808]"},
      {"[18446744073709551615]", "[18446744073709551615]"},
      {"[0, -1, 42]", "[0,-1,42]"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(c.in), c.out) << c.in;
}

TEST(JsonWriter, EscapesWhatJsonRequiresAndKeepsUtf8) {
  EXPECT_EQ(compact(R"(["a\"b\\c\/d\n\r\t\b\f\u0001\u001f é \u2028"])"),
            "[\"a\\\"b\\\\c/d\\n\\r\\t\\b\\f\\u0001\\u001f é \xE2\x80\xA8\"]");
  EXPECT_EQ(compact(R"({"k\u0000y":"v"})"), R"({"k\u0000y":"v"})");
}

TEST(JsonWriter, NonFiniteNumberIsAWriteFailure) {
  JsonError error;
  std::string out;
  EXPECT_FALSE(appendCompactJson(json::value(json::array{1.0 / 0.0}), out, &error));
  EXPECT_EQ(error.code, kJsonWriteNonFiniteNumber);
  EXPECT_FALSE(error.description.empty());
}

TEST(JsonWriter, PrettyLayout) {
  JsonError error;
  auto value = parseJsonContainer(R"({"ok":true,"items":[1,{"a":[]},{}],"s":"x\ny"})", &error);
  ASSERT_TRUE(value);
  EXPECT_EQ(prettyText(*value),
            "{\n"
            "  \"ok\": true,\n"
            "  \"items\": [\n"
            "    1,\n"
            "    {\n"
            "      \"a\": []\n"
            "    },\n"
            "    {}\n"
            "  ],\n"
            "  \"s\": \"x\\ny\"\n"
            "}");
}

// The escaped pretty text is the pretty text of the same value, escaped as
// appendEscapedJsonString escapes it.
TEST(JsonWriter, EscapedPrettyIsThePrettyTextEscaped) {
  std::string tricky = "{\"k\\\"\\\\\":[\"";
  for (int c = 1; c < 0x20; ++c) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04x", c);
    tricky += escape;
  }
  tricky += R"( \" \\ / é \u2028", {}, [], [[1.5, -2, null, true, {"a": {"b": []}}]], "\\n"]})";
  JsonError error;
  auto value = parseJsonContainer(tricky, &error);
  ASSERT_TRUE(value) << error.description;
  std::string onePass = "prefix:";
  ASSERT_TRUE(appendPrettyJsonEscaped(*value, onePass, &error));
  ASSERT_EQ(onePass.substr(0, 7), "prefix:");
  // It reads back as a text that is the same value, over several lines...
  auto back = parseJsonContainer("[\"" + onePass.substr(7) + "\"]", &error);
  ASSERT_TRUE(back) << error.description;
  const std::string pretty(back->as_array()[0].as_string());
  EXPECT_NE(pretty.find("\n  \"k"), std::string::npos) << pretty;
  const auto again = parseJsonContainer(pretty, &error);
  ASSERT_TRUE(again) << error.description;
  EXPECT_EQ(*again, *value);
  // ...and its escaping is appendEscapedJsonString's.
  std::string twoPasses = "prefix:";
  appendEscapedJsonString(pretty, twoPasses);
  EXPECT_EQ(onePass, twoPasses);

  std::string out;
  EXPECT_FALSE(appendPrettyJsonEscaped(json::value(json::array{1.0 / 0.0}), out, &error));
}

TEST(JsonReader, AcceptsOnlyObjectsAndArraysAtTheTop) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"{}", true},   {" [1] \r\n", true}, {"1", false},        {"\"s\"", false}, {"true", false},
      {"null", false}, {"", false},        {"{} {}", false},    {"{", false},     {"[1,]", false},
      {"\xEF\xBB\xBF{}", false},           {"{\"a\":\"\xC3\"}", false},  // bad UTF-8 is refused
  };
  for (const auto& c : cases) {
    JsonError error;
    EXPECT_EQ(parseJsonContainer(c.text, &error).has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_FALSE(error.description.empty()) << c.text;
    }
  }
}

TEST(JsonReader, DepthLimitIsHighAndEnforced) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  JsonError error;
  auto deep = parseJsonContainer(nested(kMaxJsonDepth), &error);
  ASSERT_TRUE(deep) << error.description;
  std::string out;
  ASSERT_TRUE(appendPrettyJsonEscaped(*deep, out, &error));
  EXPECT_EQ(compact(nested(kMaxJsonDepth)), nested(kMaxJsonDepth));
  EXPECT_FALSE(parseJsonContainer(nested(kMaxJsonDepth + 1), &error));
}

// Boost.JSON 1.81's own reading is not correctly rounded and reads a zero with a huge exponent
// as NaN; numbers are read from their text instead. Found by fuzz_agent_reply.
TEST(JsonReader, ReadsEveryNumberAsTheNearestDouble) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"[8.88888000000007e+42]", "[8.88888000000007e+42]"},
      {"[0e400]", "[0.0]"},
      {"[-0e+9999]", "[-0.0]"},
      {"[-415559.20726302965]", "[-415559.20726302965]"},
      {"[1e-400,-2.5e-330]", "[0.0,-0.0]"},
      {"[4.9406564584124654e-324]", "[5e-324]"},
      {"[1.7976931348623157e308]", "[1.7976931348623157e+308]"},
      {"[123456789012345678901234567890]", "[1.2345678901234568e+29]"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace revozo
