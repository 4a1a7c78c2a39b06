// The demo agent: answers the 38 agent commands against an in-memory sample project, the way
// the application's agent bridge does. Not thread-safe: callers serialise access.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "demo_project.hpp"

namespace revozo::demo {

struct AgentState {
  std::vector<Project> projects;  // the first is the default project
  std::vector<Tresk> library;
  std::uint64_t uidCounter = 0;  // new uids are "<kind prefix>-<counter>"
};

class DemoAgent {
 public:
  DemoAgent();

  // One agent request, {"command": ..., "arguments": {...}}, to its reply: {"ok": true, ...}
  // or {"ok": false, "error": "..."}. Never throws for bad input; a refused command leaves
  // the projects as they were.
  json::object handle(const json::value& request);
  json::object handle(std::string_view command, const json::object& arguments);

  // The command strings this agent answers, in catalogue order.
  static const std::vector<std::string_view>& commands();

 private:
  AgentState state_;
};

}  // namespace revozo::demo
