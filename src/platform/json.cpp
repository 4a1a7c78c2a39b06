#include "platform/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

namespace revozo {

std::optional<json::value> parseJsonContainer(std::string_view text, JsonError* error) {
  json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  boost::system::error_code ec;
  json::value value = json::parse(json::string_view(text.data(), text.size()), ec,
                                  json::storage_ptr(), options);
  if (ec) {
    if (error) *error = JsonError{ec.value(), ec.message()};
    return std::nullopt;
  }
  if (!value.is_object() && !value.is_array()) {
    if (error) *error = JsonError{0, "JSON text did not start with array or object."};
    return std::nullopt;
  }
  return value;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool appendNumber(const json::value& value, std::string& out, JsonError* error) {
  char buffer[32];
  std::to_chars_result result{};
  if (value.is_int64()) {
    result = std::to_chars(buffer, buffer + sizeof buffer, value.get_int64());
  } else if (value.is_uint64()) {
    result = std::to_chars(buffer, buffer + sizeof buffer, value.get_uint64());
  } else {
    const double d = value.get_double();
    if (!std::isfinite(d)) {
      if (error) *error = JsonError{kJsonWriteNonFiniteNumber, "Invalid number value (infinite or NaN) in JSON write."};
      return false;
    }
    result = std::to_chars(buffer, buffer + sizeof buffer, d);
    out.append(buffer, result.ptr);
    // A double stays a double on the way back in: 1.0 is written 1.0, not 1.
    if (std::string_view(buffer, result.ptr - buffer).find_first_of(".e") == std::string_view::npos) {
      out.append(".0");
    }
    return true;
  }
  out.append(buffer, result.ptr);
  return true;
}

template <bool Pretty>
class Writer {
 public:
  Writer(std::string& out, JsonError* error) : out_(out), error_(error) {}

  bool write(const json::object& object) { return writeObject(object, 0); }

  bool write(const json::value& value, std::size_t depth) {
    switch (value.kind()) {
      case json::kind::null: out_.append("null"); return true;
      case json::kind::bool_: out_.append(value.get_bool() ? "true" : "false"); return true;
      case json::kind::int64:
      case json::kind::uint64:
      case json::kind::double_: return appendNumber(value, out_, error_);
      case json::kind::string: {
        const auto& s = value.get_string();
        out_.push_back('"');
        appendEscapedJsonString(std::string_view(s.data(), s.size()), out_);
        out_.push_back('"');
        return true;
      }
      case json::kind::array: return writeArray(value.get_array(), depth);
      case json::kind::object: return writeObject(value.get_object(), depth);
    }
    return true;
  }

 private:
  void newline(std::size_t depth) {
    if constexpr (Pretty) {
      out_.push_back('\n');
      out_.append(2 * depth, ' ');
    }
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
      out_.push_back('"');
      appendEscapedJsonString(std::string_view(member.key().data(), member.key().size()), out_);
      out_.append(Pretty ? "\": " : "\":");
      if (!write(member.value(), depth + 1)) return false;
    }
    if (!object.empty()) newline(depth);
    out_.push_back('}');
    return true;
  }

  std::string& out_;
  JsonError* error_;
};

}  // namespace

void appendEscapedJsonString(std::string_view text, std::string& out) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p != end) {
    // Copy the longest run that needs no escaping in one go.
    const char* run = p;
    while (p != end && static_cast<unsigned char>(*p) >= 0x20 && *p != '"' && *p != '\\') ++p;
    out.append(run, p);
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
}

bool appendCompactJson(const json::value& value, std::string& out, JsonError* error) {
  return Writer<false>(out, error).write(value, 0);
}

bool appendCompactJson(const json::object& object, std::string& out, JsonError* error) {
  return Writer<false>(out, error).write(object);
}

bool appendPrettyJson(const json::value& value, std::string& out, JsonError* error) {
  return Writer<true>(out, error).write(value, 0);
}

}  // namespace revozo
