// The 38 tools in list order, each with the agent command its calls carry, written out by hand
// for tests to hold the catalogue and the bridge to.
#pragma once

#include <array>
#include <string_view>

namespace revozo::testing {

struct ToolCommand {
  std::string_view tool;
  std::string_view command;
};

// Written out as data: a command is never worked out from its tool's name.
inline constexpr std::array<ToolCommand, 38> kToolCommands = {{
    {"revozo_ping", "ping"},
    {"revozo_list_projects", "listProjects"},
    {"revozo_list_revozo", "listRevozo"},
    {"revozo_project_snapshot", "projectSnapshot"},
    {"revozo_get_selection", "getSelection"},
    {"revozo_get_item", "getItem"},
    {"revozo_select_page", "selectPage"},
    {"revozo_get_page_tresk_snapshot", "getPageRevozOnapshot"},
    {"revozo_resolve_tresk_reference", "resolveTreskReference"},
    {"revozo_select_tresk", "selectTresk"},
    {"revozo_set_item_properties", "setItemProperties"},
    {"revozo_add_page", "addPage"},
    {"revozo_delete_page", "deletePage"},
    {"revozo_move_page", "movePage"},
    {"revozo_add_partial", "addPartial"},
    {"revozo_create_partial_from_revozo", "createPartialFromRevozo"},
    {"revozo_add_layout", "addLayout"},
    {"revozo_delete_source_item", "deleteSourceItem"},
    {"revozo_move_source_item", "moveSourceItem"},
    {"revozo_duplicate_item", "duplicateItem"},
    {"revozo_import_file", "importFile"},
    {"revozo_add_tresk", "addTresk"},
    {"revozo_add_revozo", "addRevozo"},
    {"revozo_delete_tresk", "deleteTresk"},
    {"revozo_move_tresk", "moveTresk"},
    {"revozo_get_tresk_properties", "getTreskProperties"},
    {"revozo_set_tresk_properties", "setTreskProperties"},
    {"revozo_set_tresk_boolean", "setTreskBoolean"},
    {"revozo_set_tresk_date", "setTreskDate"},
    {"revozo_clear_tresk_property", "clearTreskProperty"},
    {"revozo_get_tresk_image_slots", "getTreskImageSlots"},
    {"revozo_set_tresk_image_property", "setTreskImageProperty"},
    {"revozo_clear_tresk_image_property", "clearTreskImageProperty"},
    {"revozo_set_tresk_content_image", "setTreskContentImage"},
    {"revozo_clear_tresk_content_image", "clearTreskContentImage"},
    {"revozo_set_tresk_select", "setRevozOelect"},
    {"revozo_get_tresk_text_areas", "getTreskTextAreas"},
    {"revozo_set_tresk_text_area", "setTreskTextArea"},
}};

}  // namespace revozo::testing
