/*
 * Builds two views of one command set from constant tables. The first is the per-plug-in
 * permission manifests, with an allow- and a deny- entry for each command. The second is the table
 * of command keys already resolved for window "main". kPlugins drives the manifests, and
 * kCoreDefaultSet links "core" to the plug-in default sets. kAllowedKeys is written out by hand to
 * match what resolving those sets yields. The two functions share no state and may be called in
 * any order. The tests check that the table equals the grant resolved against the manifests, so
 * editing one side means editing the other.
 */
#include "vorlune/config/permissions.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace vorlune::config {
namespace {

using std::string_view;

// One plug-in of the shell: its manifest key, every command it has (snake_case) and the
// commands whose "allow-" permissions make up its default set.
struct PluginCommands {
  // Manifest key: "core:" plus the plug-in name, or "log".
  string_view key;
  // Each listed command gets one allow- and one deny- permission, so a manifest has twice as many
  // entries as this list; the 15 commands of "core:app" give 30.
  std::initializer_list<string_view> commands;
  // Must be a subset of `commands`; the tests check that every default name exists among the
  // permissions.
  std::initializer_list<string_view> defaults;
};

// clang-format off
const PluginCommands kPlugins[] = {
    {"core:app",
     {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers", "identifier",
      "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
      "shell_version", "supports_multiple_windows", "version"},
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version",
      "supports_multiple_windows", "version"}},
    {"core:event", {"emit", "emit_to", "listen", "unlisten"}, {"emit", "emit_to", "listen", "unlisten"}},
    {"core:image", {"from_bytes", "from_path", "new", "rgba", "size"}, {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"core:menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
      "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text"},
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
      "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
    {"core:path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"core:resources", {"close"}, {"close"}},
    {"core:tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"core:webview",
     {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
      "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
      "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
      "webview_hide", "webview_position", "webview_show", "webview_size"},
     {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"core:window",
     {"activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
      "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
      "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
      "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize", "minimize",
      "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "request_user_attention",
      "scale_factor", "scene_identifier", "set_always_on_bottom", "set_always_on_top", "set_background_color",
      "set_badge_count", "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab",
      "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects", "set_enabled",
      "set_focus", "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size",
      "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar",
      "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar",
      "set_theme", "set_title", "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
      "start_resize_dragging", "theme", "title", "toggle_maximize", "unmaximize", "unminimize"},
     {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
      "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
      "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
      "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
      "scale_factor", "scene_identifier", "theme", "title"}},
    {"log", {"log"}, {"log"}},
};

// The default set of "core": the nine plug-in default sets.
constexpr string_view kCoreDefaultSet[] = {
    "core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
    "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"};

// What window "main" may call: the nine default sets resolved, plus the window plug-in's
// allow-close, allow-minimize and allow-start-dragging. Ascending byte order.
constexpr string_view kAllowedKeys[] = {
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
    "plugin:app|remove_listener", "plugin:app|shell_version", "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba", "plugin:image|size",
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new", "plugin:menu|popup",
    "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at", "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked", "plugin:menu|set_enabled",
    "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
    "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template", "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
    "plugin:tray|set_tooltip", "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools", "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name", "plugin:window|available_monitors", "plugin:window|close",
    "plugin:window|current_monitor", "plugin:window|cursor_position", "plugin:window|get_all_windows",
    "plugin:window|inner_position", "plugin:window|inner_size", "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top", "plugin:window|is_closable", "plugin:window|is_decorated",
    "plugin:window|is_enabled", "plugin:window|is_focused", "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable", "plugin:window|is_maximized", "plugin:window|is_minimizable",
    "plugin:window|is_minimized", "plugin:window|is_resizable", "plugin:window|is_visible", "plugin:window|minimize",
    "plugin:window|monitor_from_point", "plugin:window|outer_position", "plugin:window|outer_size",
    "plugin:window|primary_monitor", "plugin:window|scale_factor", "plugin:window|scene_identifier",
    "plugin:window|start_dragging", "plugin:window|theme", "plugin:window|title"};
// clang-format on

constexpr string_view kMainWindowLabel = "main";

// Turns a snake_case command into a permission identifier by adding the prefix and replacing each
// underscore with a hyphen: ("allow-", "set_icon") gives "allow-set-icon". The command stored
// inside the entry keeps its underscores, so identifier and command differ only by this mapping.
std::string permission_name(string_view prefix, string_view command) {
  std::string name(prefix);
  for (char c : command) name += c == '_' ? '-' : c;
  return name;
}

}  // namespace

// Returns eleven manifests. "core" has no permissions of its own, only a default set that names
// the nine plug-in default sets. The other ten come one per kPlugins row.
shell::PermissionManifests permission_manifests() {
  shell::PermissionManifests manifests;
  shell::PluginPermissions core;
  // Keeps the order of kCoreDefaultSet as written, not sorted; the tests compare it element by
  // element.
  core.default_set.assign(std::begin(kCoreDefaultSet), std::end(kCoreDefaultSet));
  // The tests expect iteration in ascending key order, with "core" first because it is a prefix of
  // the other keys.
  manifests.emplace("core", std::move(core));

  for (const PluginCommands& plugin : kPlugins) {
    // Keys sort as strings, so within a plug-in all allow- entries come before all deny- entries.
    // A command listed twice would keep only its first pair, because emplace does not replace an
    // existing key.
    std::map<std::string, shell::PermissionEntry> permissions;
    for (string_view command : plugin.commands) {
      // Each entry lists exactly one command, in its allow list or in its deny list and not both;
      // the identifier uses hyphens, but the listed command keeps its underscores.
      shell::PermissionEntry allow{permission_name("allow-", command), {std::string(command)}, {}};
      shell::PermissionEntry deny{permission_name("deny-", command), {}, {std::string(command)}};
      // The key is copied from allow.identifier into the node before the entry is moved, because
      // the pair's key member is constructed first.
      permissions.emplace(allow.identifier, std::move(allow));
      permissions.emplace(deny.identifier, std::move(deny));
    }
    shell::PluginPermissions manifest;
    // The default set keeps the order of `defaults` and names only allow- permissions, so no
    // default denies a command.
    for (string_view command : plugin.defaults) manifest.default_set.push_back(permission_name("allow-", command));
    manifest.permissions = std::move(permissions);
    manifests.emplace(std::string(plugin.key), std::move(manifest));
  }
  return manifests;
}

// Each key maps to a vector holding a single grant: window "main", local pages, and nothing else
// set. No "plugin:log|…" key exists, because kCoreDefaultSet does not name the log default set.
shell::AllowedCommandTable allowed_command_table() {
  shell::AllowedCommandTable table;
  for (string_view key : kAllowedKeys) {
    shell::CommandGrant grant;
    // Same label that main_window_settings gives the window; the tests expect any other label to
    // be refused.
    grant.windows.emplace_back(kMainWindowLabel);
    grant.page = shell::PageKind::local;
    table.allowed.emplace(std::string(key), std::vector<shell::CommandGrant>{std::move(grant)});
  }
  // Everything besides `allowed` is left empty or off. The tests expect exactly this, and also
  // expect commands without the "plugin:" prefix to reach a local page in "main".
  table.denied.clear();
  table.command_scopes.clear();
  table.global_scopes.clear();
  table.app_commands_gated = false;
  return table;
}

}  // namespace vorlune::config
