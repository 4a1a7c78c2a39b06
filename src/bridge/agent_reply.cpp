#include "bridge/agent_reply.hpp"

#include <new>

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

// Roughly the length of the escaped pretty text of a reply: indentation and escapes about
// double a compact text.
std::size_t expectedEscapedSizeOf(std::size_t textSize) { return 2 * textSize + 256; }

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

std::string_view AgentReply::source() const {
  return sourceBytes_ ? std::string_view(sourceBytes_.get(), sourceSize_) : std::string_view(sourceString_);
}

std::size_t AgentReply::expectedEscapedSize() const {
  return prepared_ ? prepared_->size() : expectedEscapedSizeOf(source().size());
}

void AgentReply::setUnwritable(const JsonError& writeError) {
  sourceString_ = std::string();
  sourceBytes_.reset();
  sourceSize_ = 0;
  prepared_.emplace(0);
  appendEscapedJsonString(writeError.description.empty() ? kUnencodableReplyText : writeError.description,
                          *prepared_);
}

std::optional<AgentReply> AgentReply::read(std::string_view text, JsonError* error) {
  return readOwned(std::string(text), error);
}

std::optional<AgentReply> AgentReply::readOwned(std::string text, JsonError* error) {
  AgentReply reply;
  reply.sourceString_ = std::move(text);
  return check(std::move(reply), error);
}

std::optional<AgentReply> AgentReply::readOwned(std::unique_ptr<char[]> text, std::size_t size, JsonError* error) {
  AgentReply reply;
  reply.sourceBytes_ = std::move(text);
  reply.sourceSize_ = size;
  return check(std::move(reply), error);
}

std::optional<AgentReply> AgentReply::readChecked(std::unique_ptr<char[]> text, std::size_t size,
                                                  StreamedPrettyJson found, JsonError* error) {
  AgentReply reply;
  reply.sourceBytes_ = std::move(text);
  reply.sourceSize_ = size;
  return accept(std::move(reply), std::move(found), error);
}

AgentReplyCheck::AgentReplyCheck(std::string_view buffer) : PrettyJsonCheck(buffer, kOkKey) {}

std::optional<AgentReply> AgentReply::check(AgentReply reply, JsonError* error) {
  StreamedPrettyJson found = checkPrettyJsonEscapedFromText(reply.source(), kOkKey);
  return accept(std::move(reply), std::move(found), error);
}

std::optional<AgentReply> AgentReply::accept(AgentReply reply, StreamedPrettyJson found, JsonError* error) {
  if (!found.parsed) {
    if (error) *error = std::move(found.readError);
    return std::nullopt;
  }
  if (found.repeatsKey) {
    // Only the last of a repeated key's values counts, at the first one's place: the value
    // model knows where, a pass over the text does not.
    std::optional<json::value> value = parseJsonContainer(reply.source(), error);
    if (!value) return std::nullopt;
    return fromValue(*value);
  }
  if (found.writeError) reply.setUnwritable(*found.writeError);
  reply.isError_ = found.watchedMember && okValueIsFalse(*found.watchedMember);
  return reply;
}

AgentReply AgentReply::fromValue(const json::value& value) {
  AgentReply reply;
  reply.prepared_.emplace(0);
  JsonError writeError;
  if (!appendPrettyJsonEscaped(value, *reply.prepared_, &writeError)) {
    // Running out of memory says nothing of the reply, so it is not shown as the reply's text:
    // it goes on, as thrown, to the edge of the transport, which fails the call with it.
    if (writeError.code == kJsonOutOfMemory) throw std::bad_alloc();
    reply.setUnwritable(writeError);
  }
  reply.isError_ = agentReplyIsError(value);
  return reply;
}

void AgentReply::writeEscapedText(FlushingText& out) const {
  if (prepared_) {
    for (std::string_view piece : prepared_->pieces()) out.append(piece);
  } else {
    writePrettyJsonEscapedFromText(source(), out);
  }
}

std::string AgentReply::escapedText() const {
  std::string text;
  FlushingText out(TextChunks::kChunkBytes, [&text](std::string_view piece) { text.append(piece); });
  writeEscapedText(out);
  out.finish();
  return text;
}

}  // namespace revozo
