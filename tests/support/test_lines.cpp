// Request lines, tool results and transports as the tests write and read them.
#include "support/test_lines.hpp"

#include <boost/json/serialize.hpp>

#include "support/json_match.hpp"

namespace revozo::testing {

std::string requestLine(std::string_view id, std::string_view method) {
  std::string line = R"({"jsonrpc":"2.0","id":)";
  line.append(id).append(R"(,"method":")").append(method).append("\"}\n");
  return line;
}

std::string callLine(std::string_view id, std::string_view tool, std::string_view arguments) {
  std::string line = R"({"jsonrpc":"2.0","id":)";
  line.append(id).append(R"(,"method":"tools/call","params":{"name":")").append(tool).append("\"");
  if (!arguments.empty()) line.append(R"(,"arguments":)").append(arguments);
  line.append("}}\n");
  return line;
}

std::string statelessMeta() {
  return R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
         R"("io.modelcontextprotocol/clientCapabilities":{}})";
}

void PrintTo(const ToolResult& result, std::ostream* out) {
  constexpr std::size_t kShown = 500;
  *out << (result.isError ? "error " : "result ") << json::serialize(json::string(result.text.substr(0, kShown)));
  if (result.text.size() > kShown) *out << "... (" << result.text.size() << " bytes)";
}

std::optional<ToolResult> toolResultOf(std::string_view line, const json::value& id) {
  const json::value reply = parse(line);
  const json::object* object = reply.if_object();
  const json::object* result = nullptr;
  const json::object* item = nullptr;
  if (object && object->size() == 3 && object->contains("id") && object->at("id") == id &&
      object->contains("jsonrpc") && object->at("jsonrpc") == "2.0" && object->contains("result")) {
    result = object->at("result").if_object();
  }
  if (result && result->size() == 2 && result->contains("isError") && result->at("isError").is_bool() &&
      result->contains("content") && result->at("content").is_array() &&
      result->at("content").get_array().size() == 1) {
    item = result->at("content").get_array()[0].if_object();
  }
  if (!item || item->size() != 2 || !item->contains("type") || item->at("type") != "text" ||
      !item->contains("text") || !item->at("text").is_string()) {
    ADD_FAILURE() << "not a tool result for id " << json::serialize(id) << ": " << line.substr(0, 300);
    return std::nullopt;
  }
  const json::string& text = item->at("text").get_string();
  return ToolResult{std::string(text.data(), text.size()), result->at("isError").get_bool()};
}

std::string transportName(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::http ? "HTTP" : "Socket";
}

ServerOptions serverOptionsFor(Transport transport, const FakeAgent& agent) {
  ServerOptions options;
  if (transport == Transport::socket) {
    options.env["REVOZO_AGENT_SOCKET"] = agent.socketPath();
  } else {
    options.env["REVOZO_AGENT_URL"] = agent.url();
  }
  return options;
}

}  // namespace revozo::testing
