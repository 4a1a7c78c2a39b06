// Numbers cross the server unaltered: over a million doubles of every kind, written as a host or
// an agent would write them, come out with the value their text names, to the bit, both on the
// way to the agent (a message read, the agent request written) and on the way back (the agent's
// reply read and shown pretty-printed in the tool result).
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>
#include <version>

#include "bridge/tool_call.hpp"
#include "platform/json.hpp"
#include "platform/json_writer.hpp"
#include "support/agent_reply_processor.hpp"
#include "support/capturing_output.hpp"
#include "support/json_match.hpp"

namespace revozo {
namespace {

constexpr int kNumbers = 1'000'000;
constexpr int kPerDocument = 20'000;

// The texts to send, each with the double it names, as std::from_chars reads it.
struct NumberText {
  std::string text;
  double value;
};

// The double a text names, as the standard library reads it (the C library's strtod where the C++
// library has no from_chars for doubles). Sets *length to the characters read.
double readDouble(std::string_view text, std::size_t* length = nullptr) {
#if defined(__cpp_lib_to_chars)
  double value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  EXPECT_EQ(result.ec, std::errc()) << text;
  if (length) *length = static_cast<std::size_t>(result.ptr - text.data());
  return value;
#else
  const std::string terminated(text);
  char* end = nullptr;
  const double value = std::strtod(terminated.c_str(), &end);
  EXPECT_NE(end, terminated.c_str()) << text;
  if (length) *length = static_cast<std::size_t>(end - terminated.c_str());
  return value;
#endif
}

double fromChars(std::string_view text) { return readDouble(text); }

// As the writer writes it: a negative zero keeps its fraction, or it would read as the integer 0.
NumberText shortest(double value) {
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  std::string text(buffer, end);
  if (text == "-0") text = "-0.0";
  return {text, value};
}

NumberText withDigits(double value, int digits) {
  char buffer[40];
  const int length = std::snprintf(buffer, sizeof buffer, "%.*e", digits - 1, value);
  std::string text(buffer, static_cast<std::size_t>(length));
  return {text, fromChars(text)};
}

// Random bit patterns (finite), subnormals, the extremes, and decimals of 15 to 17 significant
// digits, each also as a 17-digit text.
std::vector<NumberText> numberTexts() {
  std::mt19937_64 random(20261217);
  std::vector<NumberText> texts;
  texts.reserve(kNumbers + 16);
  const double extremes[] = {0.0,
                             -0.0,
                             std::numeric_limits<double>::max(),
                             -std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::min(),
                             std::numeric_limits<double>::denorm_min(),
                             -std::numeric_limits<double>::denorm_min(),
                             std::nextafter(std::numeric_limits<double>::min(), 0.0),
                             std::numeric_limits<double>::epsilon(),
                             9007199254740993.0,
                             -415559.20726302965};
  for (const double value : extremes) {
    texts.push_back(shortest(value));
    texts.push_back(withDigits(value, 17));
  }
  while (texts.size() < kNumbers) {
    switch (random() % 4) {
      case 0: {  // any finite bit pattern
        const double value = std::bit_cast<double>(random());
        if (!std::isfinite(value)) break;
        texts.push_back(shortest(value));
        texts.push_back(withDigits(value, 17));
        break;
      }
      case 1: {  // a subnormal
        const double value = std::bit_cast<double>(random() & ((std::uint64_t{1} << 52) - 1));
        texts.push_back(shortest(value));
        texts.push_back(withDigits(value, 17));
        break;
      }
      default: {  // a decimal of 15 to 17 significant digits, such as sizes and positions
        const int digits = 15 + static_cast<int>(random() % 3);
        std::string text = random() % 2 ? "-" : "";
        text += static_cast<char>('1' + random() % 9);
        text += '.';
        for (int i = 1; i < digits; ++i) text += static_cast<char>('0' + random() % 10);
        text += 'e' + std::to_string(static_cast<int>(random() % 600) - 300);
        const double value = fromChars(text);
        texts.push_back({text, value});
        break;
      }
    }
  }
  return texts;
}

// The numbers of a JSON array text of numbers, in order, each read with std::from_chars.
std::vector<double> numbersIn(std::string_view text) {
  std::vector<double> numbers;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    if (*p == '-' || (*p >= '0' && *p <= '9')) {
      const char* start = p;
      while (p != end && (*p == '-' || *p == '+' || *p == '.' || *p == 'e' || *p == 'E' || (*p >= '0' && *p <= '9'))) {
        ++p;
      }
      numbers.push_back(readDouble(std::string_view(start, static_cast<std::size_t>(p - start))));
    } else {
      ++p;
    }
  }
  return numbers;
}

std::size_t differences(const std::vector<NumberText>& sent, std::size_t first, const std::vector<double>& received,
                        std::string* example) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < received.size(); ++i) {
    const NumberText& expected = sent[first + i];
    if (std::bit_cast<std::uint64_t>(received[i]) != std::bit_cast<std::uint64_t>(expected.value)) {
      if (count++ == 0) *example = expected.text + " came out as " + shortest(received[i]).text;
    }
  }
  return count;
}

TEST(ExactNumbers, AMillionDoublesCrossBothWaysUnaltered) {
  const std::vector<NumberText> texts = numberTexts();
  ASSERT_GE(texts.size(), static_cast<std::size_t>(kNumbers));
  std::size_t towardsAgent = 0, towardsHost = 0;
  std::string example;
  for (std::size_t first = 0; first < texts.size(); first += kPerDocument) {
    const std::size_t last = std::min(texts.size(), first + kPerDocument);
    std::string document = "[";
    for (std::size_t i = first; i < last; ++i) {
      if (i > first) document += ',';
      document += texts[i].text;
    }
    document += ']';

    // Towards the agent: read as a message's argument is, written as the agent request is.
    JsonError error;
    const std::optional<json::value> read = parseJsonContainer(document, &error);
    ASSERT_TRUE(read) << error.description;
    std::string written;
    ASSERT_TRUE(appendCompactJson(*read, written, &error)) << error.description;
    std::vector<double> numbers = numbersIn(written);
    ASSERT_EQ(numbers.size(), last - first);
    towardsAgent += differences(texts, first, numbers, &example);

    // Towards the host: the agent's reply shown in the tool result.
    testing::CapturingOutput output;
    testing::AgentReplyProcessor(output).call(json::value(1), document);
    ASSERT_EQ(output.lines().size(), 1u);
    const json::value reply = testing::parse(output.lines()[0]);
    const json::string& shown = reply.at("result").at("content").at(0).at("text").as_string();
    numbers = numbersIn(std::string_view(shown.data(), shown.size()));
    ASSERT_EQ(numbers.size(), last - first);
    towardsHost += differences(texts, first, numbers, &example);
  }
  EXPECT_EQ(towardsAgent, 0u) << example;
  EXPECT_EQ(towardsHost, 0u) << example;
}

}  // namespace
}  // namespace revozo
