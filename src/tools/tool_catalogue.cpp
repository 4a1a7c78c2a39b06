// The 38 tool definitions, the "tools/list" reply and the map from tool name to agent command.
#include "tools/tool_catalogue.hpp"

#include <initializer_list>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/json_writer.hpp"

namespace revozo {

namespace {

// Schema builders, used while the catalogue is built.
json::object objectSchema(const json::object* properties, const json::array* required);
json::object toolDefinition(std::string_view name, std::string_view description,
                            const json::object* properties, const json::array* required);
json::object pageReferenceSchema();
json::object treskMatchSchema();

// The short forms in which the catalogue names each argument's schema.
enum class Piece { string, boolean, index, placement, openObject, page, match, uidList, nodeList, selection };

struct Argument {
  const char* name;
  Piece piece;
};

struct ToolRow {
  const char* name;
  const char* command;
  const char* description;
  std::initializer_list<Argument> properties;
  std::initializer_list<const char*> required;
};

json::object typeSchema(const char* type) { return json::object{{"type", type}}; }

json::object enumSchema(std::initializer_list<const char*> values) {
  json::array list;
  for (const char* v : values) list.emplace_back(v);
  return json::object{{"type", "string"}, {"enum", std::move(list)}};
}

json::object propertiesOf(std::initializer_list<std::pair<const char*, json::object>> members) {
  json::object properties;
  for (const auto& [name, schema] : members) properties.emplace(name, schema);
  return properties;
}

json::object oneBasedIndexSchema() { return json::object{{"type", "integer"}, {"minimum", 1}}; }

json::object propertySettingSchema() {
  const json::object properties =
      propertiesOf({{"uid", typeSchema("string")}, {"title", typeSchema("string")}, {"value", json::object{}}});
  return objectSchema(&properties, nullptr);
}

json::object treskNodeSchema() {
  const json::object properties = propertiesOf({
      {"treskUid", typeSchema("string")},
      {"properties", json::object{{"type", "object"}, {"additionalProperties", true}}},
      {"propertySettings", json::object{{"type", "array"}, {"items", propertySettingSchema()}}},
      {"revozo", typeSchema("array")},
  });
  const json::array required{"treskUid"};
  return objectSchema(&properties, &required);
}

json::object selectionSchema() {
  return json::object{
      {"type", "object"},
      {"properties", propertiesOf({{"title", typeSchema("string")},
                                   {"index", oneBasedIndexSchema()},
                                   {"position", enumSchema({"first", "last"})}})},
  };
}

json::object schemaFor(Piece piece) {
  switch (piece) {
    case Piece::string: return typeSchema("string");
    case Piece::boolean: return typeSchema("boolean");
    case Piece::index: return oneBasedIndexSchema();
    case Piece::placement: return enumSchema({"inside", "before", "after"});
    case Piece::openObject: return json::object{{"type", "object"}, {"additionalProperties", true}};
    case Piece::page: return pageReferenceSchema();
    case Piece::match: return treskMatchSchema();
    case Piece::uidList: return json::object{{"type", "array"}, {"minItems", 1}, {"items", typeSchema("string")}};
    case Piece::nodeList: return json::object{{"type", "array"}, {"items", treskNodeSchema()}};
    case Piece::selection: return selectionSchema();
  }
  return {};
}

constexpr auto S = Piece::string;
constexpr auto B = Piece::boolean;
constexpr auto I = Piece::index;
constexpr auto P = Piece::placement;

// clang-format off
const ToolRow kTools[] = {
  {"revozo_ping", "ping", "Check that the Revozo native agent bridge is reachable.", {}, {}},
  {"revozo_list_projects", "listProjects", "List open Revozo projects.", {}, {}},
  {"revozo_list_revozo", "listRevozo", "List installed tresks that can be added to a page.", {}, {}},
  {"revozo_project_snapshot", "projectSnapshot",
   "Return the item tree and current selection for an open Revozo project.",
   {{"projectUid", S}}, {}},
  {"revozo_get_selection", "getSelection", "Return the current page-list selection.",
   {{"projectUid", S}}, {}},
  {"revozo_get_item", "getItem",
   "Return one source-list Revozo item (Page, Partial, Layout, or Image) by uid. Do not use this for a placed page tresk/TQNode; use revozo_get_page_tresk_snapshot or revozo_get_tresk_properties.",
   {{"projectUid", S}, {"uid", S}}, {"uid"}},
  {"revozo_select_page", "selectPage", "Select and reveal one page in the page list by uid.",
   {{"projectUid", S}, {"uid", S}}, {"uid"}},
  {"revozo_get_page_tresk_snapshot", "getPageRevozOnapshot",
   "Return a page's placed-tresk tree in layout order. A page can be identified by uid or title.",
   {{"projectUid", S}, {"pageUid", S}, {"page", Piece::page}, {"includeProperties", B}, {"includeDebug", B}}, {}},
  {"revozo_resolve_tresk_reference", "resolveTreskReference",
   "Resolve a placed tresk reference on one page. Returns one tresk or candidate tresks for an ambiguous match.",
   {{"projectUid", S}, {"pageUid", S}, {"page", Piece::page}, {"match", Piece::match}}, {"match"}},
  {"revozo_select_tresk", "selectTresk",
   "Select one placed tresk by uid or deterministic tresk match in a page editor.",
   {{"projectUid", S}, {"pageUid", S}, {"page", Piece::page}, {"uid", S}, {"match", Piece::match}}, {}},
  {"revozo_set_item_properties", "setItemProperties",
   "Set allowed properties on a source-list Revozo item (Page, Partial, Layout, or Image) by uid. Do not use this for a placed page tresk/TQNode; use revozo_set_tresk_properties instead.",
   {{"projectUid", S}, {"uid", S}, {"properties", Piece::openObject}}, {"uid", "properties"}},
  {"revozo_add_page", "addPage",
   "Add a page to a Revozo project. If parentUid is omitted, the page is added at the top level.",
   {{"projectUid", S}, {"parentUid", S}, {"title", S}}, {}},
  {"revozo_delete_page", "deletePage", "Delete one page by uid.",
   {{"projectUid", S}, {"uid", S}}, {"uid"}},
  {"revozo_move_page", "movePage",
   "Move one page inside, before, or after another page. With no target page, inside moves it to the top-level page list.",
   {{"projectUid", S}, {"uid", S}, {"overPageUid", S}, {"placement", P}}, {"uid"}},
  {"revozo_add_partial", "addPartial",
   "Add an empty editable Partial to a Revozo project. For the normal workflow that converts placed tresks into a Partial, use revozo_create_partial_from_revozo instead.",
   {{"projectUid", S}, {"title", S}}, {}},
  {"revozo_create_partial_from_revozo", "createPartialFromRevozo",
   "Create a Partial from placed tresks on one page, replacing those tresks with the new Partial reference. This follows Revozo' normal Create Partial workflow. treskUids may be in any order; Revozo uses page order.",
   {{"projectUid", S}, {"pageUid", S}, {"treskUids", Piece::uidList}, {"title", S}}, {"pageUid", "treskUids"}},
  {"revozo_add_layout", "addLayout", "Add a default editable Layout with its normal content tresk.",
   {{"projectUid", S}, {"title", S}}, {}},
  {"revozo_delete_source_item", "deleteSourceItem",
   "Delete one Partial, Layout, or Image from the source list by uid. Pages use revozo_delete_page.",
   {{"projectUid", S}, {"uid", S}}, {"uid"}},
  {"revozo_move_source_item", "moveSourceItem",
   "Reorder one Partial, Layout, or Image in its source-list tab. beforeUid places it before a sibling; omit beforeUid to move it to the end. Pages use revozo_move_page.",
   {{"projectUid", S}, {"uid", S}, {"beforeUid", S}}, {"uid"}},
  {"revozo_duplicate_item", "duplicateItem", "Duplicate an existing Revozo item by uid.",
   {{"projectUid", S}, {"uid", S}}, {"uid"}},
  {"revozo_import_file", "importFile",
   "Import a local file URL into a Revozo project. Images become project images and other supported files become assets.",
   {{"projectUid", S}, {"fileUrl", S}, {"select", B}}, {"fileUrl"}},
  {"revozo_add_tresk", "addTresk",
   "Add an installed tresk to a Revozo page. If pageUid is omitted, the selected page is used.",
   {{"projectUid", S}, {"pageUid", S}, {"treskUid", S}, {"overTreskUid", S}, {"placement", P}}, {"treskUid"}},
  {"revozo_add_revozo", "addRevozo",
   "Add a nested batch of installed tresks to a Revozo page, with per-tresk property settings.",
   {{"projectUid", S}, {"pageUid", S}, {"overTreskUid", S}, {"placement", P}, {"revozo", Piece::nodeList}}, {"revozo"}},
  {"revozo_delete_tresk", "deleteTresk", "Delete one placed tresk by uid.",
   {{"projectUid", S}, {"pageUid", S}, {"uid", S}}, {"uid"}},
  {"revozo_move_tresk", "moveTresk",
   "Move one placed tresk inside, before, or after another tresk. pageUid identifies the destination page; with no target tresk, inside moves it to that page's root.",
   {{"projectUid", S}, {"pageUid", S}, {"uid", S}, {"overTreskUid", S}, {"placement", P}}, {"uid"}},
  {"revozo_get_tresk_properties", "getTreskProperties",
   "Return the configurable properties for a placed tresk by uid. Links are returned as {kind: remote, href, attributes} or {kind: local, uid, attributes}; colors as {colorSpace: srgb, red, green, blue, alpha}. A color-2, color-3, color-4, number-2, number-3, or number-4 property returns an array with that many values.",
   {{"projectUid", S}, {"pageUid", S}, {"uid", S}}, {"uid"}},
  {"revozo_set_tresk_properties", "setTreskProperties",
   "Set configurable properties on a placed tresk by uid. A link property accepts a URL string, {kind: remote, href, attributes}, or {kind: local, uid, attributes}; local uid must identify a page, image, or asset in this project. A color property accepts {colorSpace: srgb, red, green, blue, alpha} with 0...1 components, or #RRGGBB / #RRGGBBAA. A color-2, color-3, color-4, number-2, number-3, or number-4 property accepts an array containing exactly two, three, or four matching values.",
   {{"projectUid", S}, {"pageUid", S}, {"uid", S}, {"properties", Piece::openObject}}, {"uid", "properties"}},
  {"revozo_set_tresk_boolean", "setTreskBoolean",
   "Set one one-based Boolean control in a placed tresk button or checkbox property. When the property is a radio group, setting a control to true clears the other controls.",
   {{"projectUid", S}, {"pageUid", S}, {"uid", S}, {"propertyUid", S}, {"index", I}, {"value", B}},
   {"uid", "propertyUid", "index", "value"}},
  {"revozo_set_tresk_date", "setTreskDate",
   "Set a placed tresk date property from a timezone-qualified ISO-8601 date-time string, for example 2026-08-30T17:00:00Z.",
   {{"projectUid", S}, {"pageUid", S}, {"uid", S}, {"propertyUid", S}, {"date", S}}, {"uid", "propertyUid", "date"}},
  {"revozo_clear_tresk_property", "clearTreskProperty",
   "Clear one placed tresk property using the Vorlix-defined clear value, the same behavior as the property's Clear control.",
   {{"projectUid", S}, {"pageUid", S}, {"uid", S}, {"propertyUid", S}}, {"uid", "propertyUid"}},
  {"revozo_get_tresk_image_slots", "getTreskImageSlots",
   "List a placed tresk's direct image-content slots and image properties. Use the returned one-based imageIndex or propertyUid for image changes.",
   {{"projectUid", S}, {"pageUid", S}, {"uid", S}}, {"uid"}},
  {"revozo_set_tresk_image_property", "setTreskImageProperty",
   "Set or replace a placed tresk image property from an existing project imageUid or a local image fileUrl. A local fileUrl creates a new project image; exactly one source is required.",
   {{"projectUid", S}, {"pageUid", S}, {"uid", S}, {"propertyUid", S}, {"imageUid", S}, {"fileUrl", S}}, {"uid", "propertyUid"}},
  {"revozo_clear_tresk_image_property", "clearTreskImageProperty",
   "Clear a placed tresk image property without deleting the underlying project image.",
   {{"projectUid", S}, {"pageUid", S}, {"uid", S}, {"propertyUid", S}}, {"uid", "propertyUid"}},
  {"revozo_set_tresk_content_image", "setTreskContentImage",
   "Set or replace a placed tresk's direct image-content child from an existing project imageUid or a local image fileUrl. A local fileUrl creates a new project image; exactly one source is required.",
   {{"projectUid", S}, {"pageUid", S}, {"uid", S}, {"imageIndex", I}, {"imageUid", S}, {"fileUrl", S}}, {"uid", "imageIndex"}},
  {"revozo_clear_tresk_content_image", "clearTreskContentImage",
   "Remove a placed tresk's direct image-content child without deleting the underlying project image.",
   {{"projectUid", S}, {"pageUid", S}, {"uid", S}, {"imageIndex", I}}, {"uid", "imageIndex"}},
  {"revozo_set_tresk_select", "setRevozOelect",
   "Choose a placed tresk popup-menu option by its user-visible title, one-based index, first, or last. Inspect the select property's options before choosing when titles are unclear.",
   {{"projectUid", S}, {"pageUid", S}, {"uid", S}, {"propertyUid", S}, {"selection", Piece::selection}},
   {"uid", "propertyUid", "selection"}},
  {"revozo_get_tresk_text_areas", "getTreskTextAreas",
   "List a placed tresk's direct text areas in order. textIndex is one-based.",
   {{"projectUid", S}, {"pageUid", S}, {"uid", S}}, {"uid"}},
  {"revozo_set_tresk_text_area", "setTreskTextArea",
   "Replace one placed tresk text area with plain text. textIndex is one-based.",
   {{"projectUid", S}, {"pageUid", S}, {"uid", S}, {"textIndex", I}, {"text", S}}, {"uid", "textIndex", "text"}},
};
// clang-format on

static_assert(std::size(kTools) == 38);

json::array buildToolDefinitions() {
  json::array tools;
  tools.reserve(std::size(kTools));
  for (const ToolRow& row : kTools) {
    json::object properties;
    for (const Argument& argument : row.properties) properties.emplace(argument.name, schemaFor(argument.piece));
    json::array required;
    for (const char* name : row.required) required.emplace_back(name);
    tools.emplace_back(toolDefinition(row.name, row.description, &properties, &required));
  }
  return tools;
}

// The "result" member of the "tools/list" reply, serialised once: every reply reuses the bytes.

json::object objectSchema(const json::object* properties, const json::array* required) {
  json::object schema;
  schema.emplace("type", "object");
  schema.emplace("properties", properties ? *properties : json::object{});
  schema.emplace("additionalProperties", false);
  if (required && !required->empty()) schema.emplace("required", *required);
  return schema;
}

json::object toolDefinition(std::string_view name, std::string_view description,
                            const json::object* properties, const json::array* required) {
  json::object definition;
  definition.emplace("name", json::string_view(name.data(), name.size()));
  definition.emplace("description", json::string_view(description.data(), description.size()));
  definition.emplace("inputSchema", objectSchema(properties, required));
  return definition;
}

json::object pageReferenceSchema() {
  const json::object properties = propertiesOf({{"uid", typeSchema("string")}, {"title", typeSchema("string")}});
  return objectSchema(&properties, nullptr);
}

json::object treskMatchSchema() {
  const json::object properties = propertiesOf({
      {"libraryUid", typeSchema("string")},
      {"libraryTitle", typeSchema("string")},
      {"userTitle", typeSchema("string")},
      {"ordinal", json::object{}},
      {"ancestor", typeSchema("string")},
      {"nearText", typeSchema("string")},
      {"selected", typeSchema("boolean")},
      {"recentlyAdded", typeSchema("boolean")},
  });
  return objectSchema(&properties, nullptr);
}

}  // namespace

const json::array& toolDefinitions() {
  static const json::array definitions = buildToolDefinitions();
  return definitions;
}

std::optional<std::string_view> agentCommandForTool(std::optional<std::string_view> name) {
  static const std::unordered_map<std::string_view, std::string_view> toolCommandMap = [] {
    std::unordered_map<std::string_view, std::string_view> map;
    for (const ToolRow& row : kTools) map.emplace(row.name, row.command);
    return map;
  }();
  if (!name) return std::nullopt;
  const auto found = toolCommandMap.find(*name);
  if (found == toolCommandMap.end()) return std::nullopt;
  return found->second;
}

std::string_view toolsListMembers() {
  static const std::string members = [] {
    std::string out;
    // Only memory can fail here, by throwing: nothing is made then, to be tried again next time.
    appendCompactJson(json::value(json::object{{"tools", toolDefinitions()}}), out, nullptr);
    return out.substr(1, out.size() - 2);  // without the object's braces
  }();
  return members;
}

}  // namespace revozo
