// Runs every tests/transcripts/*.txt through the real binary, one test case per file.
//
// A transcript holds one directive per line (blank lines are ignored):
//   # ...                  a comment
//   > LINE                 LINE and a newline are sent on standard input; ">" alone sends "\n"
//   >raw TEXT              TEXT is sent with no newline added; \n \r \t \\ and \xHH are decoded
//   < JSON                 the next standard output line, compared as a JSON value; ${TOOLS} in
//                          JSON stands for the tool list of tests/data/tool_catalogue.json, and
//                          ${VERSION} for the version the build gives the server
//   ! TEXT                 the next standard error line, exactly
//   !~ PREFIX              the next standard error line starts with PREFIX
//   exit N                 the expected exit status (default 0); death by a signal always fails
//   env NAME=VALUE         set for the server; ${AGENT_URL} and ${AGENT_SOCKET} in VALUE name a
//                          fake agent started for this transcript
//   agent TEXT             queue an agent answer: status 200, body TEXT
//   agent-status N [TEXT]  queue an agent answer with status N and body TEXT (none if absent)
//   received JSON          the next request the agent received has this body, as JSON
//   agent-stall            queue an agent answer that never comes: the agent reads the request
//                          and holds the connection open until the server closes it
// All input is written before the server is waited for, and then standard input is closed.
// Standard output, standard error and (when an agent runs) the agent's requests must hold
// exactly the expected entries, in order, and nothing else.
//
// A transcript that holds any of these three is run as a conversation instead, in file order:
// each ">" line is sent when it comes, each "<" line is read when it comes (within 20 s), and
//   await-request N        sending waits (up to 20 s) until the agent has received N requests
//   hangup MS              the server closes one more of the connections the agent is holding
//                          open within MS ms (20 times that when the server runs under
//                          REVOZO_SERVER_WRAPPER)
//   quiet MS               no standard output line comes within MS ms
// Standard input is closed after the last directive; nothing more may come on standard output,
// and standard error, the exit status and the agent's requests are checked as above.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "support/fake_agent.hpp"
#include "support/json_match.hpp"
#include "support/server_process.hpp"
#include "support/tool_commands.hpp"

namespace revozo::testing {
namespace {

namespace fs = std::filesystem;

// Generous: the server's own longest wait is an exchange's 31-second total limit.
constexpr std::chrono::milliseconds kTranscriptTimeout{60000};
// How long a conversation waits for a reply line or for the agent's requests.
constexpr std::chrono::milliseconds kStepTimeout{20000};

struct StderrLine {
  std::string text;
  bool prefix = false;
};

// One directive of a conversation, in file order.
struct Step {
  enum class Kind { send, reply, awaitRequest, hangup, quiet };
  Kind kind;
  std::string text;  // send: the bytes; reply: the expected JSON
  long count = 0;    // awaitRequest: requests in all; hangup, quiet: milliseconds
};

struct Transcript {
  std::string input;
  std::vector<std::string> stdoutLines;
  std::vector<Step> steps;
  bool conversation = false;
  std::vector<StderrLine> stderrLines;
  int exitStatus = 0;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<AgentScript> scripts;
  std::vector<std::string> requests;
  bool needsAgent = false;
  std::vector<std::string> errors;  // malformed directives, with line numbers
};

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

bool startsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unescape(const std::string& text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return false;
    switch (text[i]) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        if (i + 2 >= text.size()) return false;
        int hi = hexDigit(text[i + 1]);
        int lo = hexDigit(text[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default: return false;
    }
  }
  return true;
}

Transcript parseTranscript(const fs::path& file) {
  Transcript t;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    t.errors.push_back("cannot open " + file.string());
    return t;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto bad = [&](const std::string& why) {
      t.errors.push_back(file.filename().string() + ":" + std::to_string(number) + ": " + why);
    };
    auto rest = [&](std::size_t from) { return from < line.size() ? line.substr(from) : ""; };

    auto count = [&](std::size_t from, const char* what) -> long {
      try {
        const long value = std::stol(rest(from));
        if (value >= 0) return value;
      } catch (...) {
      }
      bad(std::string("bad ") + what);
      return 0;
    };

    if (line.empty() || line[0] == '#') continue;
    if (startsWith(line, ">raw ")) {
      std::string bytes;
      if (!unescape(rest(5), bytes)) bad("bad escape in >raw");
      t.input += bytes;
      t.steps.push_back({Step::Kind::send, bytes});
    } else if (line == ">") {
      t.input += "\n";
      t.steps.push_back({Step::Kind::send, "\n"});
    } else if (startsWith(line, "> ")) {
      t.input += rest(2) + "\n";
      t.steps.push_back({Step::Kind::send, rest(2) + "\n"});
    } else if (startsWith(line, "< ")) {
      const std::string reply = replaceAll(replaceAll(rest(2), "${TOOLS}", json::serialize(expectedToolList())),
                                           "${VERSION}", REVOZO_VERSION);
      t.stdoutLines.push_back(reply);
      t.steps.push_back({Step::Kind::reply, reply});
    } else if (startsWith(line, "await-request ")) {
      t.steps.push_back({Step::Kind::awaitRequest, {}, count(14, "request count")});
      t.conversation = true;
      t.needsAgent = true;
    } else if (startsWith(line, "hangup ")) {
      t.steps.push_back({Step::Kind::hangup, {}, count(7, "hangup time")});
      t.conversation = true;
      t.needsAgent = true;
    } else if (startsWith(line, "quiet ")) {
      t.steps.push_back({Step::Kind::quiet, {}, count(6, "quiet time")});
      t.conversation = true;
    } else if (line == "agent-stall") {
      AgentScript s;
      s.neverAnswer = true;
      t.scripts.push_back(std::move(s));
      t.needsAgent = true;
    } else if (startsWith(line, "!~ ")) {
      t.stderrLines.push_back({rest(3), true});
    } else if (startsWith(line, "! ")) {
      t.stderrLines.push_back({rest(2), false});
    } else if (startsWith(line, "exit ")) {
      try {
        t.exitStatus = std::stoi(rest(5));
      } catch (...) {
        bad("bad exit status");
      }
    } else if (startsWith(line, "env ")) {
      std::string assignment = rest(4);
      std::size_t eq = assignment.find('=');
      if (eq == std::string::npos || eq == 0) {
        bad("env needs NAME=VALUE");
        continue;
      }
      std::string value = assignment.substr(eq + 1);
      if (value.find("${AGENT_") != std::string::npos) t.needsAgent = true;
      t.env.emplace_back(assignment.substr(0, eq), value);
    } else if (startsWith(line, "agent ")) {
      AgentScript s;
      s.body = rest(6);
      t.scripts.push_back(std::move(s));
      t.needsAgent = true;
    } else if (startsWith(line, "agent-status ")) {
      std::string args = rest(13);
      std::size_t space = args.find(' ');
      AgentScript s;
      try {
        s.status = std::stoi(args.substr(0, space));
      } catch (...) {
        bad("bad agent status");
        continue;
      }
      if (space == std::string::npos) {
        s.body.reset();
      } else {
        s.body = args.substr(space + 1);
      }
      t.scripts.push_back(std::move(s));
      t.needsAgent = true;
    } else if (startsWith(line, "received ")) {
      t.requests.push_back(rest(9));
      t.needsAgent = true;
    } else {
      bad("unknown directive: " + line);
    }
  }
  return t;
}

// The transcripts in `folder`, in name order. A folder that cannot be read throws: the tests are
// listed before any runs, and no transcript may quietly go missing.
std::vector<fs::path> transcriptFiles(const fs::path& folder = REVOZO_TRANSCRIPT_DIR) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".txt") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(TranscriptFolder, IsReadAndHoldsTranscripts) {
  EXPECT_THROW(transcriptFiles(REVOZO_TRANSCRIPT_DIR "/no-such-folder"), fs::filesystem_error);
  EXPECT_FALSE(transcriptFiles().empty()) << "no transcript in " << REVOZO_TRANSCRIPT_DIR;
}

// Runs a conversation transcript's steps against a server started with `options`; returns what
// the server did after its standard input was closed, with all of its standard error.
ServerResult converse(const Transcript& t, const ServerOptions& options, const FakeAgent* agent) {
  const long slowdown = std::getenv("REVOZO_SERVER_WRAPPER") ? 20 : 1;
  ServerProcess server(options);
  std::size_t hangups = 0;
  for (const Step& step : t.steps) {
    switch (step.kind) {
      case Step::Kind::send:
        EXPECT_TRUE(server.send(step.text)) << "could not send " << step.text;
        break;
      case Step::Kind::reply: {
        const std::optional<std::string> line = server.readLine(kStepTimeout);
        if (!line) {
          ADD_FAILURE() << "no line came; expected " << step.text;
          server.closeInput();
          return server.wait(kTranscriptTimeout);
        }
        EXPECT_TRUE(JsonTextEquals(*line, step.text));
        break;
      }
      case Step::Kind::awaitRequest:
        EXPECT_TRUE(agent->waitForRequests(static_cast<std::size_t>(step.count), kStepTimeout))
            << "the agent did not receive " << step.count << " request(s)";
        break;
      case Step::Kind::hangup: {
        const std::chrono::milliseconds limit{step.count * slowdown};
        EXPECT_TRUE(agent->waitForHangups(++hangups, limit))
            << "the server did not close connection " << hangups << " held by the agent within " << limit.count()
            << " ms";
        break;
      }
      case Step::Kind::quiet: {
        const std::optional<std::string> line = server.readLine(std::chrono::milliseconds(step.count));
        EXPECT_FALSE(line) << "a line came within " << step.count << " ms: " << *line;
        break;
      }
    }
  }
  server.closeInput();
  return server.wait(kTranscriptTimeout);
}

class Transcripts : public ::testing::TestWithParam<fs::path> {};

TEST_P(Transcripts, Run) {
  const fs::path& file = GetParam();
  SCOPED_TRACE(file.string());
  Transcript t = parseTranscript(file);
  for (const auto& error : t.errors) ADD_FAILURE() << error;
  ASSERT_TRUE(t.errors.empty());

  std::optional<FakeAgent> agent;
  if (t.needsAgent) {
    agent.emplace();
    for (auto& script : t.scripts) agent->enqueue(script);
  }
  ServerOptions options;
  options.timeout = kTranscriptTimeout;
  for (const auto& [name, value] : t.env) {
    std::string v = value;
    if (agent) {
      v = replaceAll(v, "${AGENT_URL}", agent->url());
      v = replaceAll(v, "${AGENT_SOCKET}", agent->socketPath());
    }
    options.env[name] = v;
  }

  ServerResult result = t.conversation ? converse(t, options, agent ? &*agent : nullptr) : runServer(t.input, options);
  const std::string context = "\n--- stdout ---\n" + result.stdoutText + "--- stderr ---\n" +
                              result.stderrText + "--------------";

  EXPECT_FALSE(result.timedOut) << "killed after " << kTranscriptTimeout.count() << " ms"
                                << context;
  EXPECT_EQ(result.termSignal, 0) << context;
  EXPECT_EQ(result.exitStatus, t.exitStatus) << context;
  if (t.conversation) {
    EXPECT_EQ(result.stdoutText, "") << "standard output after the last directive" << context;
  } else {
    EXPECT_TRUE(JsonLinesEqual(result.stdoutText, t.stdoutLines));
    if (!result.stdoutText.empty()) {
      EXPECT_EQ(result.stdoutText.back(), '\n') << "the last reply lacks its newline" << context;
    }
  }

  std::vector<std::string> errLines = splitLines(result.stderrText);
  EXPECT_EQ(errLines.size(), t.stderrLines.size()) << context;
  for (std::size_t i = 0; i < std::min(errLines.size(), t.stderrLines.size()); ++i) {
    const StderrLine& want = t.stderrLines[i];
    if (want.prefix) {
      EXPECT_TRUE(startsWith(errLines[i], want.text))
          << "stderr line " << (i + 1) << ": \"" << errLines[i] << "\" does not start with \""
          << want.text << "\"";
    } else {
      EXPECT_EQ(errLines[i], want.text) << "stderr line " << (i + 1);
    }
  }

  if (agent) {
    std::vector<ReceivedRequest> got = agent->received();
    EXPECT_EQ(got.size(), t.requests.size()) << "requests received by the agent";
    for (std::size_t i = 0; i < std::min(got.size(), t.requests.size()); ++i) {
      EXPECT_TRUE(JsonTextEquals(got[i].body, t.requests[i])) << "agent request " << (i + 1);
    }
  }
}

std::string testName(const ::testing::TestParamInfo<fs::path>& info) {
  std::string name = info.param.stem().string();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name.empty() ? "unnamed" : name;
}

INSTANTIATE_TEST_SUITE_P(Files, Transcripts, ::testing::ValuesIn(transcriptFiles()), testName);

}  // namespace
}  // namespace revozo::testing
