// The fixed catalogue of the 38 tools: their definitions for "tools/list", and the map from
// tool name to agent command. Both are built once, under a one-time guard, and never changed.
#pragma once

#include <optional>
#include <string_view>

#include "platform/json.hpp"
#include "protocol/generations.hpp"
#include "protocol/message_processor.hpp"

namespace revozo {

// The 38 tool definitions in catalogue order; built by the first call.
const json::array& toolDefinitions();

// The agent command for a tool name, compared whole and case-sensitively; nullopt for a name
// that is absent or not one of the 38.
std::optional<std::string_view> agentCommandForTool(std::optional<std::string_view> name);

// Answers "tools/list" as `reply`: one reply line when the request has an id, nothing otherwise.
// The stateless revision's result adds its members around the same tools.
void answerToolsList(PendingReply reply, Generation generation = Generation::handshake);

}  // namespace revozo
