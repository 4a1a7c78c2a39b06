// Rewrites the desktop bundle's manifest (packaging/bundle/manifest.json) with the tools and the
// version that the server itself reports, keeping every other member as written. Reads the
// server's replies to "initialize" and "tools/list", one per line, on standard input (see
// scripts/update-bundle-manifest):
//   revozo-mcp < requests | revozo-bundle-manifest packaging/bundle/manifest.json > new-manifest
// Uses Boost.JSON directly, so it depends on nothing inside the server but its output.
#include <boost/json.hpp>

#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

namespace json = boost::json;

namespace {

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

// Two-space indentation, one member or element a line, members in their stored order: the
// layout most JSON tools write, so hand edits and regenerations give small diffs.
void writePretty(std::string& out, const json::value& value, int depth) {
  if (const json::object* object = value.if_object(); object && !object->empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& member : *object) {
      if (!first) out += ",\n";
      first = false;
      indent(out, depth + 1);
      out += json::serialize(json::value(member.key()));
      out += ": ";
      writePretty(out, member.value(), depth + 1);
    }
    out += "\n";
    indent(out, depth);
    out += "}";
  } else if (const json::array* array = value.if_array(); array && !array->empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& element : *array) {
      if (!first) out += ",\n";
      first = false;
      indent(out, depth + 1);
      writePretty(out, element, depth + 1);
    }
    out += "\n";
    indent(out, depth);
    out += "]";
  } else {
    out += json::serialize(value);
  }
}

int fail(const std::string& message) {
  std::cerr << "revozo-bundle-manifest: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: revozo-bundle-manifest MANIFEST < replies");
  std::ifstream file(argv[1]);
  if (!file) return fail(std::string("cannot read ") + argv[1]);
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  json::error_code error;
  json::value manifest = json::parse(text, error);
  if (error || !manifest.is_object()) return fail(std::string(argv[1]) + " is not a JSON object");

  std::optional<json::array> tools;
  std::optional<json::string> version;
  std::string line;
  while (std::getline(std::cin, line)) {
    const json::value reply = json::parse(line, error);
    const json::object* object = error ? nullptr : reply.if_object();
    const json::value* result = object ? object->if_contains("result") : nullptr;
    if (!result || !result->is_object()) return fail("expected only successful replies on standard input: " + line);
    if (const json::value* listed = result->as_object().if_contains("tools")) {
      tools.emplace();
      for (const auto& tool : listed->as_array()) {
        tools->push_back(json::object{{"name", tool.at("name")}, {"description", tool.at("description")}});
      }
    }
    if (const json::value* info = result->as_object().if_contains("serverInfo")) {
      version = info->at("version").as_string();
    }
  }
  if (!tools || !version) return fail("expected the replies to \"initialize\" and \"tools/list\" on standard input");

  json::object& members = manifest.as_object();
  members["version"] = *version;
  members["tools"] = std::move(*tools);
  std::string out;
  writePretty(out, manifest, 0);
  std::cout << out << "\n";
  return 0;
}
