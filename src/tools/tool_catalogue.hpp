// The fixed catalogue of the 38 tools: their definitions for "tools/list", and the map from
// tool name to agent command. Both are built once, under a one-time guard, and never changed.
#pragma once

#include <optional>
#include <string_view>

#include "platform/json.hpp"

namespace revozo {

// The 38 tool definitions in catalogue order; built by the first call.
const json::array& toolDefinitions();

// The agent command for a tool name, compared whole and case-sensitively; nullopt for a name
// that is absent or not one of the 38.
std::optional<std::string_view> agentCommandForTool(std::optional<std::string_view> name);

// The members of the "tools/list" result, "tools":[...] as compact JSON text, without the
// result object's braces; made by the first call.
std::string_view toolsListMembers();

}  // namespace revozo
