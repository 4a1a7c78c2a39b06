// One JSON number as a host or an agent writes it: read as the server reads messages and agent
// replies, it must name the double std::from_chars finds for its text, to the bit (or, beyond a
// double's range, infinity or zero with its sign), or the integer it spells; written back, in
// the agent request and in the tool result, it must read as the same value again.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/tool_call.hpp"
#include "fuzz_support.hpp"
#include "platform/json.hpp"
#include "platform/json_writer.hpp"
#include "support/agent_reply_processor.hpp"
#include "support/capturing_output.hpp"

namespace revozo::fuzz {
namespace {

bool sameDouble(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// What the text names as a double, by the standard library: from_chars, and for a value beyond
// a double's range (which from_chars refuses) the C library's infinity or zero, with the sign.
std::optional<double> expectedDouble(std::string_view text) {
  double value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ptr != text.data() + text.size()) return std::nullopt;
  if (result.ec == std::errc()) return value;
  if (result.ec != std::errc::result_out_of_range) return std::nullopt;
  const std::string terminated(text);
  const double beyond = std::strtod(terminated.c_str(), nullptr);
  if (beyond != 0.0 && !std::isinf(beyond)) return std::nullopt;
  return beyond;
}

void checkNumber(std::string_view input) {
  const std::string document = "[" + std::string(input) + "]";
  const std::optional<json::value> read = parseJsonContainer(document, nullptr);
  if (!read || read->as_array().size() != 1 || !read->as_array()[0].is_number()) return;
  const json::value& number = read->as_array()[0];
  std::string_view text = input;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  if (number.is_double()) {
    const std::optional<double> expected = expectedDouble(text);
    require(expected && sameDouble(number.get_double(), *expected), "a number is read as the nearest double",
            std::string(text));
  } else if (number.is_int64()) {
    std::int64_t expected = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), expected);
    require(result.ec == std::errc() && expected == number.get_int64(), "an integer is read exactly", std::string(text));
  } else {
    std::uint64_t expected = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), expected);
    require(result.ec == std::errc() && expected == number.get_uint64(), "an integer is read exactly", std::string(text));
  }
  if (number.is_double() && !std::isfinite(number.get_double())) return;  // the writer refuses it

  // Written back towards the agent and shown to the host: the same value again.
  std::string written;
  require(appendCompactJson(*read, written, nullptr), "a finite number is written", std::string(text));
  const std::optional<json::value> again = parseJsonContainer(written, nullptr);
  require(again && *again == *read && (!number.is_double() || sameDouble(again->as_array()[0].get_double(),
                                                                         number.get_double())),
          "the agent request holds the same number", written);
  revozo::testing::CapturingOutput output;
  revozo::testing::AgentReplyProcessor(output).call(json::value(1), document);
  require(output.lines().size() == 1, "one reply line", document);
  const std::optional<json::value> reply = parseJsonContainer(output.lines()[0], nullptr);
  require(reply.has_value(), "the reply line is JSON", output.lines()[0]);
  const json::string& shown = reply->at("result").at("content").at(0).at("text").as_string();
  const std::optional<json::value> shownValue = parseJsonContainer(std::string_view(shown.data(), shown.size()), nullptr);
  require(shownValue && *shownValue == *read &&
              (!number.is_double() || sameDouble(shownValue->as_array()[0].get_double(), number.get_double())),
          "the tool result shows the same number", std::string(shown.data(), shown.size()));
}

}  // namespace
}  // namespace revozo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  revozo::fuzz::checkNumber(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
