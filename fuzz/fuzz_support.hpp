// Checks shared by the fuzz targets. A broken rule prints what broke and aborts, which libFuzzer
// records as a crash with the input that caused it.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/tool_call.hpp"
#include "platform/json.hpp"
#include "platform/json_writer.hpp"
#include "protocol/output.hpp"

namespace revozo::fuzz {

[[noreturn]] inline void fail(std::string_view rule, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(rule.size()), rule.data());
  if (!detail.empty()) {
    // Long lines are cut: the input that caused them is saved by libFuzzer anyway.
    const std::size_t shown = detail.size() < 2000 ? detail.size() : 2000;
    std::fprintf(stderr, "  %.*s%s\n", static_cast<int>(shown), detail.data(), shown < detail.size() ? "..." : "");
  }
  std::abort();
}

inline void require(bool holds, std::string_view rule, std::string_view detail = {}) {
  if (!holds) fail(rule, detail);
}

// Whether the value holds a number the writer cannot write (the reader turns 1e400 into an
// infinity and 0e400 into a NaN).
inline bool holdsNonFiniteNumber(const json::value& value) {
  switch (value.kind()) {
    case json::kind::double_: return !std::isfinite(value.get_double());
    case json::kind::array:
      for (const json::value& element : value.get_array()) {
        if (holdsNonFiniteNumber(element)) return true;
      }
      return false;
    case json::kind::object:
      for (const auto& member : value.get_object()) {
        if (holdsNonFiniteNumber(member.value())) return true;
      }
      return false;
    default: return false;
  }
}

// Boost.JSON 1.81's reader is not correctly rounded: it may read a number text a few units in
// the last place away from the double the text names. Values read back from written text are
// therefore compared with this much slack on doubles; writtenExactly checks the writer itself.
// The reader also turns a zero with a huge exponent (0e400) into a NaN, which only the same
// NaN matches.
inline constexpr std::uint64_t kReaderSlackUlps = 4;

inline bool closeDoubles(double a, double b) {
  if (a == b || (std::isnan(a) && std::isnan(b))) return true;
  if (!std::isfinite(a) || !std::isfinite(b) || std::signbit(a) != std::signbit(b)) return false;
  std::uint64_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return (x > y ? x - y : y - x) <= kReaderSlackUlps;
}

inline bool sameValue(const json::value& a, const json::value& b) {
  if (a.is_double() && b.is_double()) return closeDoubles(a.get_double(), b.get_double());
  if (a.kind() != b.kind()) return a == b;
  if (a.is_array()) {
    const json::array& x = a.get_array();
    const json::array& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!sameValue(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const json::object& x = a.get_object();
    const json::object& y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& member : x) {
      const json::value* other = y.if_contains(member.key());
      if (!other || !sameValue(member.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

// Every finite double in the value is written as text that names exactly that double.
inline bool writtenExactly(const json::value& value) {
  switch (value.kind()) {
    case json::kind::double_: {
      const double d = value.get_double();
      if (!std::isfinite(d)) return true;
      std::string text;
      JsonError error;
      if (!appendCompactJson(value, text, &error)) return false;
      const double back = std::strtod(text.c_str(), nullptr);
      return std::memcmp(&back, &d, sizeof d) == 0;
    }
    case json::kind::array:
      for (const json::value& element : value.get_array()) {
        if (!writtenExactly(element)) return false;
      }
      return true;
    case json::kind::object:
      for (const auto& member : value.get_object()) {
        if (!writtenExactly(member.value())) return false;
      }
      return true;
    default: return true;
  }
}

// One reply line: one JSON object with "jsonrpc": "2.0" and the given "id" (null when absent).
inline json::object checkReplyLine(std::string_view line, const MessageId& id) {
  require(line.find('\n') == std::string_view::npos, "a reply line holds no line feed", line);
  JsonError error;
  std::optional<json::value> parsed = parseJsonContainer(line, &error);
  require(parsed && parsed->is_object(), "a reply line is one JSON object", line);
  json::object& reply = parsed->get_object();
  const json::value* version = reply.if_contains("jsonrpc");
  require(version && version->is_string() && version->get_string() == "2.0", "a reply carries \"jsonrpc\": \"2.0\"",
          line);
  const json::value* replyId = reply.if_contains("id");
  require(replyId && sameValue(*replyId, id ? *id : json::value(nullptr)), "a reply carries the request's id or null",
          line);
  require((reply.if_contains("result") != nullptr) != (reply.if_contains("error") != nullptr),
          "a reply has a result or an error", line);
  return std::move(reply);
}

struct ToolResult {
  std::string text;
  bool isError = false;
};

// The tool result of a reply line: one text item and "isError", and in the stateless revision
// also "resultType" "complete" and the server's identity in "_meta".
inline ToolResult checkToolResult(const json::object& reply, std::string_view line) {
  const json::value* result = reply.if_contains("result");
  require(result && result->is_object(), "a tool result is an object", line);
  if (const json::value* resultType = result->get_object().if_contains("resultType")) {
    require(resultType->is_string() && resultType->get_string() == "complete", "a stateless tool result is complete",
            line);
    const json::value* meta = result->get_object().if_contains("_meta");
    require(meta && meta->is_object() && meta->get_object().contains("io.modelcontextprotocol/serverInfo"),
            "a stateless tool result names the server", line);
    require(result->get_object().size() == 4, "a stateless tool result has four members", line);
  } else {
    require(result->get_object().size() == 2, "a tool result has two members", line);
  }
  const json::value* content = result->get_object().if_contains("content");
  const json::value* isError = result->get_object().if_contains("isError");
  require(content && content->is_array() && content->get_array().size() == 1, "a tool result has one content item",
          line);
  require(isError && isError->is_bool(), "\"isError\" is a boolean", line);
  const json::value& item = content->get_array()[0];
  require(item.is_object() && item.get_object().size() == 2, "a content item has two members", line);
  const json::value* type = item.get_object().if_contains("type");
  const json::value* text = item.get_object().if_contains("text");
  require(type && type->is_string() && type->get_string() == "text", "a content item has \"type\": \"text\"", line);
  require(text && text->is_string(), "a content item has a string \"text\"", line);
  return ToolResult{std::string(text->get_string()), isError->get_bool()};
}

// The tool result for an agent reply. "isError" follows "ok" where it is a boolean or missing;
// the text is the reply itself, pretty-printed, and reads back as the same value, except for a
// reply the writer cannot write, whose text is the writer's description.
inline void checkReplyText(const ToolResult& result, const json::value& agentReply, std::string_view line) {
  // Only an object whose "ok" reads as false is a failure; these never are.
  const json::object* object = agentReply.if_object();
  const json::value* ok = object ? object->if_contains("ok") : nullptr;
  if (!ok || ok->is_null() || ok->is_array() || ok->is_object()) {
    require(!result.isError, "a reply without a readable \"ok\" is not an error", line);
  } else if (ok->is_bool()) {
    require(result.isError == !ok->get_bool(), "\"ok\": true and false map to \"isError\"", line);
  }
  if (holdsNonFiniteNumber(agentReply)) {
    std::string ignored;
    JsonError writeError;
    require(!appendPrettyJsonEscaped(agentReply, ignored, &writeError), "a non-finite number cannot be written",
            line);
    require(result.text == (writeError.description.empty() ? "Could not encode Revozo response." : writeError.description),
            "an unwritable reply gives the writer's description", line);
    return;
  }
  JsonError error;
  std::optional<json::value> back = parseJsonContainer(result.text, &error);
  require(back && sameValue(*back, agentReply), "the text reads back as the agent reply", line);
  require(writtenExactly(agentReply), "every number is written as the exact text of its value", line);
  if (agentReply.is_array() || agentReply.is_object()) {
    const bool empty = agentReply.is_array() ? agentReply.get_array().empty() : agentReply.get_object().empty();
    require(empty == (result.text.find('\n') == std::string::npos),
            "a reply is pretty-printed over several lines unless it is empty", line);
  }
}

}  // namespace revozo::fuzz
