// The child-process runner and the JSON comparison underlie every end-to-end verdict; they are
// checked here against ordinary system programs instead of the server.
#include "support/server_process.hpp"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "support/json_match.hpp"

namespace revozo::testing {
namespace {

using namespace std::chrono_literals;

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Looking for the name plus "=" at position 0 keeps a longer name from matching:
// "RVZ_TEST_KEPT2=x" does not count as RVZ_TEST_KEPT, nor does a value that merely contains the
// name.
bool hasVariable(const std::vector<std::string>& lines, const std::string& name) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.rfind(name + "=", 0) == 0; });
}

// The variables are set in this process first, because the child's environment is built from the
// parent's. They are unset right after the run so that later tests in the same process do not
// inherit them.
TEST(ServerProcess, ChildEnvironmentDropsAgentVariablesAndAppliesOverrides) {
  ::setenv("REVOZO_AGENT_URL", "http://developer.example/agent", 1);
  ::setenv("REVOZO_AGENT_SOCKET", "/tmp/developer.sock", 1);
  ::setenv("RVZ_TEST_REMOVED", "1", 1);
  ::setenv("RVZ_TEST_KEPT", "kept", 1);
  ServerOptions options;
  options.binary = "/usr/bin/env";
  options.env["REVOZO_AGENT_SOCKET"] = "/tmp/test.sock";
  // An override of nullopt removes an inherited variable, while an empty string keeps the variable
  // with an empty value; the last two kinds of check below tell them apart.
  options.env["RVZ_TEST_REMOVED"] = std::nullopt;
  options.env["RVZ_TEST_EMPTY"] = "";
  ServerResult r = runServer("", options);
  ::unsetenv("REVOZO_AGENT_URL");
  ::unsetenv("REVOZO_AGENT_SOCKET");
  ::unsetenv("RVZ_TEST_REMOVED");
  ::unsetenv("RVZ_TEST_KEPT");

  EXPECT_EQ(r.exitStatus, 0);
  auto lines = splitLines(r.stdoutText);
  EXPECT_FALSE(hasVariable(lines, "REVOZO_AGENT_URL"));
  EXPECT_TRUE(contains(lines, "REVOZO_AGENT_SOCKET=/tmp/test.sock"));
  EXPECT_FALSE(hasVariable(lines, "RVZ_TEST_REMOVED"));
  EXPECT_TRUE(contains(lines, "RVZ_TEST_KEPT=kept"));
  EXPECT_TRUE(contains(lines, "RVZ_TEST_EMPTY="));
}

TEST(ServerProcess, LargeInputAndOutputDoNotDeadlock) {
  // Far beyond any pipe buffer in both directions at once.
  std::string input;
  // The loop stops at the first whole line that reaches 8 MiB (8,388,608 bytes), so the input may
  // run over by part of a line.
  for (int i = 0; input.size() < (8u << 20); ++i) input += "line " + std::to_string(i) + "\n";
  ServerOptions options;
  options.binary = "/bin/cat";
  ServerResult r = runServer(input, options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.termSignal, 0);
  // Comparing inside EXPECT_TRUE makes a failure print only the size, not both multi-megabyte
  // texts.
  EXPECT_TRUE(r.stdoutText == input) << "output of " << r.stdoutText.size() << " bytes";
}

TEST(ServerProcess, InteractiveLinesThenExitOnClosedInput) {
  ServerOptions options;
  options.binary = "/bin/cat";
  ServerProcess p(options);
  EXPECT_GT(p.pid(), 0);
  ASSERT_TRUE(p.send("first\nsecond\nthi"));
  EXPECT_EQ(p.readLine(5s), "first");
  EXPECT_EQ(p.readLine(5s), "second");
  // A timed-out read must leave the partial "thi" buffered, since the next send completes it to
  // "third".
  EXPECT_EQ(p.readLine(100ms), std::nullopt);  // "thi" has no newline yet
  ASSERT_TRUE(p.send("rd\nrest"));
  EXPECT_EQ(p.readLine(5s), "third");
  p.closeInput();
  EXPECT_FALSE(p.send("late\n"));
  ServerResult r = p.wait(5s);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 0);
  // The result holds only output that readLine has not already returned, here the unterminated
  // tail.
  EXPECT_EQ(r.stdoutText, "rest");
}

TEST(ServerProcess, AChildThatNeverEndsIsKilledAndReported) {
  ServerOptions options;
  options.binary = "/bin/cat";
  ServerProcess p(options);
  ServerResult r = p.wait(200ms);  // input still open: cat waits for ever
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.termSignal, SIGKILL);
  // A child ended by a signal has no exit status, so the field is -1 and termSignal carries the
  // cause.
  EXPECT_EQ(r.exitStatus, -1);

  // The same program ends by itself here because runServer closes the input after writing it; the
  // 1 MiB must be echoed within the 300 ms limit.
  options.timeout = 300ms;
  ServerResult viaRun = runServer(std::string(1u << 20, 'x'), options);
  EXPECT_FALSE(viaRun.timedOut) << "cat ends once its input closes";
}

TEST(ServerProcess, MissingBinaryThrows) {
  ServerOptions options;
  options.binary = "/nonexistent/revozo-mcp";
  // The braces matter: ServerProcess(options) as a statement would declare a new variable named
  // options instead of constructing from the existing one.
  EXPECT_THROW(ServerProcess{options}, std::runtime_error);
}

TEST(SplitLines, KeepsEmptyLinesAndAnUnterminatedLastLine) {
  EXPECT_EQ(splitLines(""), std::vector<std::string>{});
  EXPECT_EQ(splitLines("a\n\nb\n"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(splitLines("a\nb"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(splitLines("\n"), std::vector<std::string>{""});
}

TEST(JsonMatch, ComparesValuesNotTexts) {
  EXPECT_TRUE(JsonTextEquals(R"({"a":1,"b":[true,null,{"x":"y","z":2}]})",
                             R"( { "b" : [ true , null , {"z":2,"x":"y"} ] , "a" : 1 } )"));
  // This is the largest unsigned 64-bit value, which a double cannot hold exactly.
  EXPECT_TRUE(JsonTextEquals("18446744073709551615", "18446744073709551615"));

  const struct {
    const char* actual;
    const char* expected;
  } differ[] = {
      {R"({"a":1})", R"({"a":1.0})"},     // number kinds differ
      {R"({"a":1})", R"({"a":1,"b":2})"},  // extra member
      {R"([1,2])", R"([2,1])"},            // array order matters
      {R"("caf\u00e9")", R"("cafe")"},
      {"not json", "{}"},
  };
  for (const auto& d : differ) {
    auto result = JsonTextEquals(d.actual, d.expected);
    EXPECT_FALSE(result) << d.actual << " vs " << d.expected;
    EXPECT_NE(std::string(result.message()).find(d.actual), std::string::npos)
        << "the message shows the actual text: " << result.message();
  }
}

TEST(JsonMatch, ParsesDeepDocuments) {
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_TRUE(JsonTextEquals(deep, deep));
  // Equally deep texts could pass without being looked at, so a shallow counterpart must also be
  // told apart.
  EXPECT_FALSE(JsonTextEquals(deep, "[]"));
}

TEST(JsonMatch, LinesMustMatchInNumberAndValue) {
  EXPECT_TRUE(JsonLinesEqual("{\"a\":1,\"b\":2}\n[]\n", {R"({"b":2,"a":1})", "[]"}));
  // Surplus actual lines fail here and missing ones in the next check; the one after has equal
  // counts and differs only in its second line.
  EXPECT_FALSE(JsonLinesEqual("{}\n{}\n", {"{}"}));
  EXPECT_FALSE(JsonLinesEqual("{}\n", {"{}", "{}"}));
  EXPECT_FALSE(JsonLinesEqual("{}\n[1]\n", {"{}", "[2]"}));
  EXPECT_TRUE(JsonLinesEqual("", {}));
}

}  // namespace
}  // namespace revozo::testing
