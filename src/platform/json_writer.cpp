// Our JSON writer: one walk over a value, laid out compact or pretty-and-escaped, into a string
// or into a text that is already leaving.
#include "platform/json_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <type_traits>

namespace revozo {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that JSON does not allow unescaped inside a string.
constexpr auto kNeedsEscape = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

// How a writer lays its text out. PrettyEscaped is the pretty text as it reads inside a JSON
// string literal, produced in the same pass instead of being built and then escaped again.
enum class Layout { compact, prettyEscaped };

// A string as a writer's sink; BlockText is the other.
struct StringSink {
  std::string& s;
  void append(const char* p, std::size_t n) { s.append(p, n); }
  void append(const char* first, const char* last) { s.append(first, last); }
  void append(std::string_view text) { s.append(text); }
  void push_back(char c) { s.push_back(c); }
  void fill(std::size_t n, char c) { s.append(n, c); }
};

// Appends the escaped contents of a string; escaped a second time when the whole text is
// itself going into a JSON string.
template <bool Twice, typename Sink>
void appendStringBody(std::string_view text, Sink& out) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    const char* run = p;
    while (p != end && !kNeedsEscape[static_cast<unsigned char>(*p)]) ++p;
    out.append(run, p);
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p++);
    const char* short_escape = nullptr;
    switch (c) {
      case '"': short_escape = Twice ? "\\\\\\\"" : "\\\""; break;
      case '\\': short_escape = Twice ? "\\\\\\\\" : "\\\\"; break;
      case '\n': short_escape = Twice ? "\\\\n" : "\\n"; break;
      case '\r': short_escape = Twice ? "\\\\r" : "\\r"; break;
      case '\t': short_escape = Twice ? "\\\\t" : "\\t"; break;
      case '\b': short_escape = Twice ? "\\\\b" : "\\b"; break;
      case '\f': short_escape = Twice ? "\\\\f" : "\\f"; break;
      default: break;
    }
    if (short_escape) {
      out.append(short_escape);
    } else {
      if (Twice) out.push_back('\\');
      const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

template <typename Sink, typename Integer>
void appendInteger(Integer number, Sink& out) {
  char buffer[24];
  const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out.append(buffer, static_cast<const char*>(result.ptr));
}

JsonError nonFiniteNumber() {
  return JsonError{kJsonWriteNonFiniteNumber, std::string(kNonFiniteNumberText)};
}

template <typename Sink>
bool appendDouble(double number, Sink& out, JsonError* error) {
  if (!std::isfinite(number)) {
    if (error) *error = nonFiniteNumber();
    return false;
  }
  char buffer[32];
  const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out.append(buffer, static_cast<const char*>(result.ptr));
  // A double stays a double on the way back in: 1.0 is written 1.0, not 1.
  if (std::string_view(buffer, result.ptr - buffer).find_first_of(".e") == std::string_view::npos) {
    out.append(".0");
  }
  return true;
}

template <typename Sink>
bool appendNumber(const json::value& value, Sink& out, JsonError* error) {
  if (value.is_int64()) {
    appendInteger(value.get_int64(), out);
  } else if (value.is_uint64()) {
    appendInteger(value.get_uint64(), out);
  } else {
    return appendDouble(value.get_double(), out, error);
  }
  return true;
}

template <Layout L, typename Sink>
class Writer {
  static constexpr bool kPretty = L != Layout::compact;
  static constexpr bool kEscaped = L == Layout::prettyEscaped;

 public:
  Writer(Sink& out, JsonError* error) : out_(out), error_(error) {}

  bool write(const json::object& object) { return writeObject(object, 0); }

  bool write(const json::value& value, std::size_t depth) {
    switch (value.kind()) {
      case json::kind::null: out_.append("null"); return true;
      case json::kind::bool_: out_.append(value.get_bool() ? "true" : "false"); return true;
      case json::kind::int64:
      case json::kind::uint64:
      case json::kind::double_: return appendNumber(value, out_, error_);
      case json::kind::string: writeString(value.get_string()); return true;
      case json::kind::array: return writeArray(value.get_array(), depth);
      case json::kind::object: return writeObject(value.get_object(), depth);
    }
    return true;
  }

 private:
  void quote() {
    if constexpr (kEscaped) out_.append("\\\"");
    else out_.push_back('"');
  }

  void writeString(json::string_view s) {
    quote();
    appendStringBody<kEscaped>(std::string_view(s.data(), s.size()), out_);
    quote();
  }

  void newline(std::size_t depth) {
    if constexpr (kEscaped) out_.append("\\n");
    if constexpr (kPretty) out_.fill(2 * depth, ' ');
  }

  bool writeArray(const json::array& array, std::size_t depth) {
    out_.push_back('[');
    bool first = true;
    for (const auto& element : array) {
      if (!first) out_.push_back(',');
      first = false;
      newline(depth + 1);
      if (!write(element, depth + 1)) return false;
    }
    if (!array.empty()) newline(depth);
    out_.push_back(']');
    return true;
  }

  bool writeObject(const json::object& object, std::size_t depth) {
    out_.push_back('{');
    bool first = true;
    for (const auto& member : object) {
      if (!first) out_.push_back(',');
      first = false;
      newline(depth + 1);
      writeString(member.key());
      out_.append(kPretty ? ": " : ":");
      if (!write(member.value(), depth + 1)) return false;
    }
    if (!object.empty()) newline(depth);
    out_.push_back('}');
    return true;
  }

  Sink& out_;
  JsonError* error_;
};

template <Layout L, typename Root>
bool writeJson(const Root& root, std::string& out, JsonError* error) {
  StringSink sink{out};
  if constexpr (std::is_same_v<Root, json::object>) {
    return Writer<L, StringSink>(sink, error).write(root);
  } else {
    return Writer<L, StringSink>(sink, error).write(root, 0);
  }
}

}  // namespace

void appendEscapedJsonString(std::string_view text, std::string& out) {
  StringSink sink{out};
  appendStringBody<false>(text, sink);
}

void appendEscapedJsonString(std::string_view text, BlockText& out) { appendStringBody<false>(text, out); }

bool appendCompactJson(const json::value& value, std::string& out, JsonError* error) {
  return writeJson<Layout::compact>(value, out, error);
}

bool appendCompactJson(const json::object& object, std::string& out, JsonError* error) {
  return writeJson<Layout::compact>(object, out, error);
}

bool jsonCanBeWritten(const json::value& value, JsonError* error) {
  switch (value.kind()) {
    case json::kind::double_:
      if (std::isfinite(value.get_double())) return true;
      if (error) *error = nonFiniteNumber();
      return false;
    case json::kind::array:
      return std::all_of(value.get_array().begin(), value.get_array().end(),
                         [error](const json::value& element) { return jsonCanBeWritten(element, error); });
    case json::kind::object:
      return std::all_of(value.get_object().begin(), value.get_object().end(),
                         [error](const json::key_value_pair& member) { return jsonCanBeWritten(member.value(), error); });
    default: return true;
  }
}

void appendCompactJson(const json::value& value, BlockText& out) {
  Writer<Layout::compact, BlockText>(out, nullptr).write(value, 0);
}

bool appendPrettyJsonEscaped(const json::value& value, std::string& out, JsonError* error) {
  return writeJson<Layout::prettyEscaped>(value, out, error);
}

void appendTwiceEscapedJsonString(std::string_view text, BlockText& out) { appendStringBody<true>(text, out); }

void appendJsonNumber(std::int64_t number, BlockText& out) { appendInteger(number, out); }

void appendJsonNumber(std::uint64_t number, BlockText& out) { appendInteger(number, out); }

void appendJsonNumber(double number, BlockText& out) { appendDouble(number, out, nullptr); }

}  // namespace revozo
