// The lines tests send to the server and the tool results they read back, and the transport a
// test's tool calls take to the fake agent. Plain functions, for any thread.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "support/fake_agent.hpp"
#include "support/server_process.hpp"

namespace revozo::testing {

// A request line without params, newline included. `id` is JSON text: "1", "\"a\"", "null".
std::string requestLine(std::string_view id, std::string_view method);
// A "tools/call" request line, newline included. `id` and `arguments` are JSON text; with no
// arguments the params have no "arguments" member.
std::string callLine(std::string_view id, std::string_view tool = "revozo_ping", std::string_view arguments = {});
// The "_meta" member, name included, that puts a request in the stateless revision and passes its
// checks: the version served and empty client capabilities. It goes into a params object.
std::string statelessMeta();

// What the assistant sees of a tool call: its one text and "isError".
struct ToolResult {
  std::string text;
  bool isError = false;
  bool operator==(const ToolResult&) const = default;
};
void PrintTo(const ToolResult& result, std::ostream* out);

// The tool result in `line`; nullopt, with a test failure, unless the line is exactly
// {"jsonrpc":"2.0","id":<id>,"result":{"content":[{"type":"text","text":<text>}],"isError":<bool>}}.
std::optional<ToolResult> toolResultOf(std::string_view line, const json::value& id);

// The two ways the server reaches the agent; tests that run over both are parameterised by it.
enum class Transport { http, socket };
std::string transportName(const ::testing::TestParamInfo<Transport>& info);
// Options for a server whose calls reach `agent` over `transport`.
ServerOptions serverOptionsFor(Transport transport, const FakeAgent& agent);

}  // namespace revozo::testing
