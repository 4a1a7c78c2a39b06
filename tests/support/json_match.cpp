// JSON texts read and compared for test assertions.
#include "support/json_match.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "support/server_process.hpp"

namespace revozo::testing {

namespace {

// Deep enough for the deepest documents that tests build on purpose.
constexpr std::size_t kTestMaxDepth = 10000;

// Errors come back through `ec` rather than as an exception, so malformed text gives false and a
// message in `error`; on success `error` is left as it was.
bool parseDeep(std::string_view text, boost::json::value& out, std::string& error) {
  boost::json::parse_options options;
  // Boost.JSON stops at 32 nested levels unless told otherwise, which would reject deeply nested
  // test documents as malformed.
  options.max_depth = kTestMaxDepth;
  boost::system::error_code ec;
  out = boost::json::parse(text, ec, {}, options);
  if (ec) {
    error = ec.message();
    return false;
  }
  return true;
}

}  // namespace

json::value parse(std::string_view text) {
  boost::json::value value;
  std::string error;
  if (!parseDeep(text, value, error)) {
    // ADD_FAILURE does not end the test, so the caller carries on with the null returned below.
    ADD_FAILURE() << "not JSON (" << error << "): " << text.substr(0, 300);
    return json::value();
  }
  return value;
}

json::object parseObject(std::string_view text) {
  json::value value = parse(text);
  EXPECT_TRUE(value.is_object()) << text.substr(0, 300);
  // Text that is not JSON arrives here as null, so it records two failures: one in parse() and one
  // from the check above.
  return value.is_object() ? std::move(value.get_object()) : json::object();
}

::testing::AssertionResult JsonTextEquals(std::string_view actual, std::string_view expected) {
  boost::json::value a, e;
  std::string error;
  // The expected text is parsed first, so a typo in the test itself is reported as such even when
  // the actual text is malformed too.
  if (!parseDeep(expected, e, error)) {
    return ::testing::AssertionFailure()
           << "expected text is not JSON (" << error << "): " << expected;
  }
  if (!parseDeep(actual, a, error)) {
    return ::testing::AssertionFailure() << "actual text is not JSON (" << error << ")\n"
                                         << "  actual:   " << actual << "\n"
                                         << "  expected: " << expected;
  }
  // boost::json's equality compares objects as unordered maps of members.
  if (a == e) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "JSON values differ\n"
                                       << "  actual:   " << actual << "\n"
                                       << "  expected: " << expected;
}

::testing::AssertionResult JsonLinesEqual(const std::string& actualStdout,
                                          const std::vector<std::string>& expectedLines) {
  std::vector<std::string> lines = splitLines(actualStdout);
  // Equal counts keep both indexes in the loop below in range. A final newline adds no line, but a
  // blank one in between counts: "1\n\n2\n" gives three.
  if (lines.size() != expectedLines.size()) {
    auto failure = ::testing::AssertionFailure();
    failure << "expected " << expectedLines.size() << " line(s), got " << lines.size()
            << "\n--- actual output ---\n"
            << actualStdout << "\n--- expected lines ---\n";
    for (const auto& line : expectedLines) failure << line << "\n";
    return failure;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto result = JsonTextEquals(lines[i], expectedLines[i]);
    if (!result) return ::testing::AssertionFailure() << "line " << (i + 1) << ": "
                                                      << result.message();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace revozo::testing
