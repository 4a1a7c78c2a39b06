#include "bridge/agent_reply.hpp"

namespace revozo {

namespace {

constexpr const char* kUnencodableReplyText = "Could not encode Revozo response.";
constexpr std::string_view kOkKey = "ok";

// The text-to-truth rule for strings: true when, after leading white space, an optional sign
// and leading zeros, the first character is Y, y, T, t or a digit from 1 to 9.
bool stringTruthValue(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f' || s[i] == '\v')) ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  while (i < s.size() && s[i] == '0') ++i;
  if (i == s.size()) return false;
  const char c = s[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// Room for the escaped pretty text of a typical small reply (indentation and escapes roughly
// double a compact text).
std::size_t expectedEscapedSize(std::size_t textSize) { return 2 * textSize + 256; }

}  // namespace

bool okValueIsFalse(const json::value& ok) {
  switch (ok.kind()) {
    case json::kind::bool_: return !ok.get_bool();
    case json::kind::int64: return ok.get_int64() == 0;
    case json::kind::uint64: return ok.get_uint64() == 0;
    case json::kind::double_: return ok.get_double() == 0.0;
    case json::kind::string: return !stringTruthValue(std::string_view(ok.get_string().data(), ok.get_string().size()));
    default: return false;
  }
}

bool agentReplyIsError(const json::value& agentReply) {
  const json::object* object = agentReply.if_object();
  if (!object) return false;
  const json::value* ok = object->if_contains(json::string_view(kOkKey.data(), kOkKey.size()));
  return ok && okValueIsFalse(*ok);
}

void AgentReply::setUnwritable(const JsonError& writeError) {
  escapedText_.clear();
  appendEscapedJsonString(writeError.description.empty() ? kUnencodableReplyText : writeError.description,
                          escapedText_);
}

std::optional<AgentReply> AgentReply::read(std::string_view text, JsonError* error) {
  AgentReply reply(expectedEscapedSize(text.size()));
  StreamedPrettyJson streamed = appendPrettyJsonEscapedFromText(text, reply.escapedText_, kOkKey);
  if (!streamed.parsed) {
    if (error) *error = std::move(streamed.readError);
    return std::nullopt;
  }
  if (streamed.repeatsKey) {
    // Only the last of a repeated key's values counts, at the first one's place: the value
    // model knows where, the single pass does not.
    reply.escapedText_.clear();
    std::optional<json::value> value = parseJsonContainer(text, error);
    if (!value) return std::nullopt;
    return fromValue(*value);
  }
  if (streamed.writeError) reply.setUnwritable(*streamed.writeError);
  reply.isError_ = streamed.watchedMember && okValueIsFalse(*streamed.watchedMember);
  return reply;
}

AgentReply AgentReply::fromValue(const json::value& value) {
  AgentReply reply(0);
  JsonError writeError;
  if (!appendPrettyJsonEscaped(value, reply.escapedText_, &writeError)) reply.setUnwritable(writeError);
  reply.isError_ = agentReplyIsError(value);
  return reply;
}

}  // namespace revozo
