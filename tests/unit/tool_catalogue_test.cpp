// The "tools/list" reply against the catalogue written out by hand, and the command lookup.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "platform/json.hpp"
#include "support/capturing_output.hpp"
#include "support/json_match.hpp"
#include "support/test_lines.hpp"
#include "support/tool_commands.hpp"
#include "main/server.hpp"
#include "tools/tool_catalogue.hpp"

namespace revozo {
namespace {

using revozo::testing::CapturingOutput;
using revozo::testing::expectedToolList;
using revozo::testing::toolCommands;
using revozo::testing::parse;
using revozo::testing::parseObject;
using revozo::testing::statelessMeta;

// The lines the server's method table answers `message` with.
std::vector<std::string> answer(const std::string& message) {
  // Declared before the processor, so it is still there when the processor is destroyed.
  CapturingOutput output;
  // There is no function to start an agent call, so only messages that do not reach the agent may
  // be passed in.
  ToolCallContext context{nullptr};
  auto processor = std::make_shared<MCPMessageProcessor>(output, serverMethods(context), [] {});
  processor->enqueueMessage(parseObject(message));
  return output.lines();
}

const std::string kStatelessParams = R"(,"params":{)" + statelessMeta() + "}";

// The "tools/list" reply for `id` (JSON text), in the handshake generation or the stateless one.
std::string toolsListReply(const std::string& id, bool stateless = false) {
  // The id is pasted in as it stands, so a string id has to bring its own quotes, while 1 and null
  // need none.
  const auto lines =
      answer(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/list")" + (stateless ? kStatelessParams : "") + "}");
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value. The next line therefore has to cope with no lines.
  EXPECT_EQ(lines.size(), 1u);
  return lines.empty() ? "" : lines[0];
}

TEST(ToolCatalogue, ListMatchesTheHandWrittenCatalogue) {
  ASSERT_FALSE(expectedToolList().empty());
  const json::value reply = parse(toolsListReply("1"));
  EXPECT_EQ(reply.at("id"), json::value(1));
  EXPECT_EQ(reply.at("jsonrpc"), json::value("2.0"));
  EXPECT_EQ(reply.as_object().size(), 3u);
  EXPECT_EQ(reply.at("result").as_object().size(), 1u);
  EXPECT_TRUE(reply.at("result").at("tools") == expectedToolList())
      << json::serialize(reply.at("result").at("tools"));

  // Spot checks that a wrong expected file could not hide.
  const json::array& tools = reply.at("result").at("tools").as_array();
  // Fatal, because the checks below use fixed positions up to 35.
  ASSERT_EQ(tools.size(), 38u);
  EXPECT_EQ(tools.front().at("name"), json::value("revozo_ping"));
  EXPECT_EQ(tools.back().at("name"), json::value("revozo_set_tresk_text_area"));
  EXPECT_EQ(tools[26].at("description"),
            "Set configurable properties on a placed tresk by uid. A link property accepts a URL string, "
            "{kind: remote, href, attributes}, or {kind: local, uid, attributes}; local uid must identify a page, "
            "image, or asset in this project. A color property accepts {colorSpace: srgb, red, green, blue, alpha} "
            "with 0...1 components, or #RRGGBB / #RRGGBBAA. A color-2, color-3, color-4, number-2, number-3, or "
            "number-4 property accepts an array containing exactly two, three, or four matching values.");
  int withoutRequired = 0;
  for (const auto& tool : tools) {
    EXPECT_EQ(tool.as_object().size(), 3u);
    const json::object& schema = tool.at("inputSchema").as_object();
    EXPECT_EQ(schema.at("additionalProperties"), json::value(false));
    // A tool with no mandatory arguments leaves "required" out instead of sending an empty array.
    // That holds for 10 of the 38 tools.
    if (!schema.contains("required")) ++withoutRequired;
    else EXPECT_FALSE(schema.at("required").as_array().empty());
  }
  EXPECT_EQ(withoutRequired, 10);
  EXPECT_TRUE(tools[35].at("inputSchema").at("properties").at("selection").as_object() ==
              parse(R"({"type":"object","properties":{"title":{"type":"string"},"index":{"type":"integer","minimum":1},"position":{"type":"string","enum":["first","last"]}}})"));
  // Boost.JSON compares signed and unsigned integers by value, so the equality above would not
  // notice a change of number kind.
  EXPECT_TRUE(tools[15].at("inputSchema").at("properties").at("treskUids").at("minItems").is_int64());
}

// A null id still counts as an id and is answered; a message with no id member is a notification
// and gets nothing. The result does not vary with the id, and having no nextCursor means the whole
// list comes in one page.
TEST(ToolCatalogue, RepliesOnlyWithAnIdAndAlwaysTheSame) {
  EXPECT_TRUE(answer(R"({"jsonrpc":"2.0","method":"tools/list"})").empty());
  const json::value withNull = parse(toolsListReply("null"));
  EXPECT_TRUE(withNull.at("id").is_null());
  EXPECT_EQ(withNull.at("result"), parse(toolsListReply(R"("x")")).at("result"));
  EXPECT_FALSE(withNull.at("result").as_object().contains("nextCursor"));
  EXPECT_EQ(toolDefinitions(), withNull.at("result").at("tools"));
}

// The stateless revision lists the very same tools, in the same order, with its own members.
TEST(ToolCatalogue, StatelessListIsTheSameToolsWithCachingMembers) {
  const json::value handshake = parse(toolsListReply("1"));
  const json::value stateless = parse(toolsListReply("1", true));
  json::object expected = handshake.at("result").as_object();
  expected["resultType"] = "complete";
  expected["ttlMs"] = 3600000;
  expected["cacheScope"] = "public";
  expected["_meta"] = parse(R"({"io.modelcontextprotocol/serverInfo":)"
                            R"({"name":"revozo-native-agent","version":")" REVOZO_VERSION R"("}})");
  EXPECT_EQ(stateless.at("result"), json::value(expected));
  EXPECT_EQ(stateless.at("id"), json::value(1));

  EXPECT_TRUE(answer(R"({"jsonrpc":"2.0","method":"tools/list")" + kStatelessParams + "}").empty());
}

// Near misses must find nothing: other letter case, a trailing space, and "revozo_get_page", which
// is only the beginning of a listed name. An absent name is accepted and also gives no command.
TEST(ToolCatalogue, LookupMatchesWholeNamesOnly) {
  struct Case {
    std::optional<std::string_view> name;
    std::optional<std::string_view> command;
  } cases[] = {
      {"revozo_ping", "ping"},
      {"revozo_add_revozo", "addRevozo"},
      {"revozo_get_page_tresk_snapshot", "getPageRevozOnapshot"},
      {"revozo_set_tresk_select", "setRevozOelect"},
      {"revozo_set_tresk_text_area", "setTreskTextArea"},
      {"REVOZO_PING", std::nullopt},
      {"revozo_ping ", std::nullopt},
      {"revozo_get_page", std::nullopt},
      {"revozo_nothing", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agentCommandForTool(c.name), c.command) << (c.name ? *c.name : "(absent)");
  }
  ASSERT_EQ(toolCommands().size(), 38u);
  // Covers the full table of 38, beyond the few pairs picked above.
  for (const auto& [tool, command] : toolCommands()) {
    EXPECT_EQ(agentCommandForTool(tool), command) << tool;
  }
}

}  // namespace
}  // namespace revozo
