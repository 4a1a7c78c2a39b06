// The 38 tools in list order, each with the agent command its calls carry, read from
// tests/data/tool_catalogue.json: the one copy of the catalogue written out by hand, which the
// tests hold the "tools/list" reply and the bridge to.
#pragma once

#include <string>
#include <vector>

#include "platform/json.hpp"

namespace revozo::testing {

struct ToolCommand {
  std::string tool;
  std::string command;
};

// Each tool's name and agent command, in list order. Written out as data in the file: a command
// is never worked out from its tool's name.
const std::vector<ToolCommand>& toolCommands();

// The "tools" array a "tools/list" result must hold: the file's tools without their commands.
const json::array& expectedToolList();

}  // namespace revozo::testing
