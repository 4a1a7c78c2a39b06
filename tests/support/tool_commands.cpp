#include "support/tool_commands.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/json_match.hpp"

namespace revozo::testing {
namespace {

struct Catalogue {
  std::vector<ToolCommand> commands;
  json::array tools;
};

Catalogue readCatalogue() {
  const auto path = std::filesystem::path(REVOZO_TEST_DATA_DIR) / "tool_catalogue.json";
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  Catalogue catalogue;
  const json::value file = parse(text.str());
  if (!file.is_object() || !file.as_object().contains("tools")) {
    ADD_FAILURE() << "no tools in " << path;
    return catalogue;
  }
  for (json::value tool : file.at("tools").as_array()) {
    json::object& entry = tool.as_object();
    catalogue.commands.push_back({std::string(entry.at("name").as_string()),
                                  std::string(entry.at("command").as_string())});
    entry.erase("command");
    catalogue.tools.push_back(std::move(tool));
  }
  return catalogue;
}

const Catalogue& catalogue() {
  static const Catalogue read = readCatalogue();
  return read;
}

}  // namespace

const std::vector<ToolCommand>& toolCommands() { return catalogue().commands; }

const json::array& expectedToolList() { return catalogue().tools; }

}  // namespace revozo::testing
