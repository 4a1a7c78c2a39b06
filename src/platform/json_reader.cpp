// Reading JSON text into a value: Boost.JSON's parser with our depth limit, and numbers read to
// the nearest double from their own text.
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <system_error>
#include <version>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include "platform/json.hpp"

namespace revozo {

double nearestDouble(std::string_view text, double parsed) {
#if defined(__cpp_lib_to_chars)
  double value = 0;
  const std::from_chars_result result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec == std::errc() && result.ptr == text.data() + text.size()) return value;
  if (result.ec != std::errc::result_out_of_range) return parsed;
  // Too large or too small for a double: the C library rounds it to infinity or to zero, with its
  // sign, as the nearest double is.
#endif
  // ---- Platform difference, kept here: a C++ library without from_chars for doubles (libc++)
  // reads with the C library, which rounds correctly too. The process never changes its locale,
  // so the decimal point is '.'. ----
  char buffer[64];
  std::string longer;
  const char* terminated = buffer;
  if (text.size() < sizeof buffer) {
    text.copy(buffer, text.size());
    buffer[text.size()] = '\0';
  } else {
    longer.assign(text);
    terminated = longer.c_str();
  }
  char* end = nullptr;
  const double read = std::strtod(terminated, &end);
  return end == terminated + text.size() ? read : parsed;
}

double nearestDouble(std::string& pieces, std::string_view last, double parsed) {
  if (pieces.empty()) return nearestDouble(last, parsed);
  pieces.append(last);
  const double number = nearestDouble(std::string_view(pieces), parsed);
  pieces.clear();
  return number;
}

namespace {

// Builds the value the reader's events describe, as Boost.JSON's own parser does, except that a
// number with a fraction or an exponent is read from its text to the nearest double.
class ValueBuilder {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  ValueBuilder() { stack_.reset(); }

  json::value release() { return stack_.release(); }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return true; }
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    stack_.push_object(n);
    return true;
  }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    stack_.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, boost::system::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, boost::system::error_code&) {
    stack_.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, boost::system::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, boost::system::error_code&) {
    stack_.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, boost::system::error_code&) {
    numberText_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, boost::system::error_code&) {
    numberText_.clear();
    stack_.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, boost::system::error_code&) {
    numberText_.clear();
    stack_.push_uint64(u);
    return true;
  }
  bool on_double(double d, json::string_view s, boost::system::error_code&) {
    stack_.push_double(nearestDouble(numberText_, std::string_view(s.data(), s.size()), d));
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    stack_.push_bool(b);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    stack_.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }

 private:
  json::value_stack stack_;
  std::string numberText_;  // a number that arrives in pieces
};

}  // namespace

std::optional<json::value> parseJsonContainer(std::string_view text, JsonError* error) {
  json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  boost::system::error_code ec;
  json::value value;
  {
    json::basic_parser<ValueBuilder> parser(options);
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (!ec && used < text.size()) ec = json::error::extra_data;  // what Boost.JSON's own reader reports
    if (!ec) value = parser.handler().release();
  }
  if (ec) {
    if (error) *error = JsonError{ec.value(), ec.message()};
    return std::nullopt;
  }
  if (!value.is_object() && !value.is_array()) {
    if (error) *error = JsonError{0, kNotAContainer};
    return std::nullopt;
  }
  return value;
}

}  // namespace revozo
