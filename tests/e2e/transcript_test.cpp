// Runs every tests/transcripts/*.txt through the real binary, one test case per file.
//
// A transcript holds one directive per line (blank lines are ignored):
//   # ...                  a comment
//   > LINE                 LINE and a newline are sent on standard input; ">" alone sends "\n"
//   >raw TEXT              TEXT is sent with no newline added; \n \r \t \\ and \xHH are decoded
//   < JSON                 the next standard output line, compared as a JSON value
//   ! TEXT                 the next standard error line, exactly
//   !~ PREFIX              the next standard error line starts with PREFIX
//   exit N                 the expected exit status (default 0); death by a signal always fails
//   env NAME=VALUE         set for the server; ${AGENT_URL} and ${AGENT_SOCKET} in VALUE name a
//                          fake agent started for this transcript
//   agent TEXT             queue an agent answer: status 200, body TEXT
//   agent-status N [TEXT]  queue an agent answer with status N and body TEXT (none if absent)
//   received JSON          the next request the agent received has this body, as JSON
// All input is written before the server is waited for, and then standard input is closed.
// Standard output, standard error and (when an agent runs) the agent's requests must hold
// exactly the expected entries, in order, and nothing else.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_agent.hpp"
#include "support/json_match.hpp"
#include "support/server_process.hpp"

namespace revozo::testing {
namespace {

namespace fs = std::filesystem;

// Generous: the server's own longest wait is an exchange's 31-second total limit.
constexpr std::chrono::milliseconds kTranscriptTimeout{60000};

struct StderrLine {
  std::string text;
  bool prefix = false;
};

struct Transcript {
  std::string input;
  std::vector<std::string> stdoutLines;
  std::vector<StderrLine> stderrLines;
  int exitStatus = 0;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<AgentScript> scripts;
  std::vector<std::string> requests;
  bool needsAgent = false;
  std::vector<std::string> errors;  // malformed directives, with line numbers
};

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

    if (line.empty() || line[0] == '#') continue;
    if (startsWith(line, ">raw ")) {
      if (!unescape(rest(5), t.input)) bad("bad escape in >raw");
    } else if (line == ">") {
      t.input += "\n";
    } else if (startsWith(line, "> ")) {
      t.input += rest(2) + "\n";
    } else if (startsWith(line, "< ")) {
      t.stdoutLines.push_back(rest(2));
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

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

std::vector<fs::path> transcriptFiles() {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(REVOZO_TRANSCRIPT_DIR, ec)) {
    if (entry.path().extension() == ".txt") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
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

  ServerResult result = runServer(t.input, options);
  const std::string context = "\n--- stdout ---\n" + result.stdoutText + "--- stderr ---\n" +
                              result.stderrText + "--------------";

  EXPECT_FALSE(result.timedOut) << "killed after " << kTranscriptTimeout.count() << " ms"
                                << context;
  EXPECT_EQ(result.termSignal, 0) << context;
  EXPECT_EQ(result.exitStatus, t.exitStatus) << context;
  EXPECT_TRUE(JsonLinesEqual(result.stdoutText, t.stdoutLines));
  if (!result.stdoutText.empty()) {
    EXPECT_EQ(result.stdoutText.back(), '\n') << "the last reply lacks its newline" << context;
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

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Transcripts);
INSTANTIATE_TEST_SUITE_P(Files, Transcripts, ::testing::ValuesIn(transcriptFiles()), testName);

}  // namespace
}  // namespace revozo::testing
