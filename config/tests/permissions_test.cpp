/*
 * Checks the manifests and the command table against each other and against CommandAuthority.
 * resolve_main_grant recomputes the grant of "main" from the manifests on its own, so the
 * hand-written key list cannot drift from the plug-in tables without a failing test.
 */
#include "vorlune/config/permissions.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vorlune::config {
namespace {

TEST(ConfigPermissions, ElevenManifestsWithTheirCounts) {
  const shell::PermissionManifests manifests = permission_manifests();
  struct Row {
    const char* key;
    std::size_t permissions, default_set;
  };
  // Each plug-in's permission count is twice its command count, one allow- and one deny- entry per
  // command; "core" has no permissions, only its nine-entry default set.
  const Row rows[] = {{"core", 0, 9},          {"core:app", 30, 8},   {"core:event", 8, 4},
                      {"core:image", 10, 5},   {"core:menu", 44, 22}, {"core:path", 16, 8},
                      {"core:resources", 2, 1}, {"core:tray", 24, 12}, {"core:webview", 36, 4},
                      {"core:window", 156, 28}, {"log", 2, 1}};
  ASSERT_EQ(manifests.size(), std::size(rows));
  std::size_t total = 0;
  auto it = manifests.begin();
  for (const Row& row : rows) {
    // Walks the manifests and the rows in step, so the rows must stay in the container's iteration
    // order.
    ASSERT_EQ(it->first, row.key) << "in ascending key order";
    EXPECT_EQ(it->second.permissions.size(), row.permissions) << row.key;
    EXPECT_EQ(it->second.default_set.size(), row.default_set) << row.key;
    total += it->second.permissions.size();
    ++it;
  }
  // Half of 328 is 164, the number of commands across all ten plug-in rows.
  EXPECT_EQ(total, 328u);
  EXPECT_EQ(manifests.at("core").default_set,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
  EXPECT_EQ(manifests.at("log").default_set, std::vector<std::string>{"allow-log"});
}

TEST(ConfigPermissions, EveryPermissionAllowsOrDeniesExactlyOneCommandOfItsOwnName) {
  for (const auto& [key, manifest] : permission_manifests()) {
    std::set<std::string> allowed, denied;
    for (const auto& [id, entry] : manifest.permissions) {
      EXPECT_EQ(id, entry.identifier);
      const bool allow = id.starts_with("allow-");
      ASSERT_TRUE(allow || id.starts_with("deny-")) << key << " " << id;
      const auto& commands = allow ? entry.allow : entry.deny;
      ASSERT_EQ(commands.size(), 1u) << id;
      EXPECT_TRUE((allow ? entry.deny : entry.allow).empty()) << id;
      std::string name = commands.front();
      // Applies the same underscore-to-hyphen mapping as permission_name, then checks that the
      // identifier was derived from the listed command.
      for (char& c : name) c = c == '_' ? '-' : c;
      EXPECT_EQ(id, (allow ? "allow-" : "deny-") + name);
      (allow ? allowed : denied).insert(commands.front());
    }
    // Equal sets mean every command has both forms, and no form exists without its counterpart.
    EXPECT_EQ(allowed, denied) << key << ": one permission of each form per command";
    for (const auto& id : manifest.default_set)
      if (key != "core") EXPECT_TRUE(manifest.permissions.count(id)) << key << " default names " << id;
  }
}

// Resolves the grant of "main" against the manifests: the core default set, and through it the
// nine plug-in default sets, plus the window plug-in's three additions.
std::set<std::string> resolve_main_grant(const shell::PermissionManifests& manifests) {
  std::vector<std::pair<std::string, std::string>> granted;  // (plug-in key, permission)
  for (const auto& set : manifests.at("core").default_set) {
    // Strips the ":default" suffix, so "core:window:default" becomes the manifest key
    // "core:window".
    const std::string plugin = set.substr(0, set.size() - std::string(":default").size());
    for (const auto& id : manifests.at(plugin).default_set) granted.emplace_back(plugin, id);
  }
  for (const char* id : {"allow-minimize", "allow-close", "allow-start-dragging"}) granted.emplace_back("core:window", id);
  std::set<std::string> keys;
  for (const auto& [plugin, id] : granted) {
    const shell::PermissionEntry& entry = manifests.at(plugin).permissions.at(id);
    EXPECT_TRUE(entry.deny.empty());
    // substr(5) drops "core:", so "core:window" with command "close" gives "plugin:window|close",
    // the form the table uses for its keys.
    for (const auto& command : entry.allow) keys.insert("plugin:" + plugin.substr(5) + "|" + command);
  }
  return keys;
}

TEST(ConfigPermissions, TableIsTheGrantOfMainResolvedAgainstTheManifests) {
  const shell::AllowedCommandTable table = allowed_command_table();
  std::set<std::string> keys;
  // Every key must carry exactly one grant, for window "main" on local pages, with all optional
  // parts unset.
  for (const auto& [key, grants] : table.allowed) {
    keys.insert(key);
    EXPECT_TRUE(key.starts_with("plugin:")) << key;
    EXPECT_EQ(std::count(key.begin(), key.end(), '|'), 1) << key;
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webviews.empty());
    EXPECT_EQ(grants[0].page, shell::PageKind::local);
    EXPECT_FALSE(grants[0].remote_url_pattern.has_value());
    EXPECT_FALSE(grants[0].scope.has_value());
  }
  EXPECT_EQ(keys.size(), 95u);
  // Central check: the hand-written key list equals the resolution of the manifests.
  EXPECT_EQ(keys, resolve_main_grant(permission_manifests()));
  EXPECT_TRUE(table.denied.empty());
  EXPECT_TRUE(table.command_scopes.empty());
  EXPECT_TRUE(table.global_scopes.empty());
  EXPECT_FALSE(table.app_commands_gated);

  std::map<std::string, int> per_plugin;
  // "plugin:" is seven characters; in "plugin:app|name" the '|' is at 10, giving substr(7, 3) =
  // "app".
  for (const auto& key : keys) per_plugin[key.substr(7, key.find('|') - 7)]++;
  // Window has 31, its 28 defaults plus the three added permissions; log does not appear at all.
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22},
                                                    {"path", 8}, {"resources", 1}, {"tray", 12}, {"webview", 4},
                                                    {"window", 31}}));
}

TEST(ConfigPermissions, WhatThePageInMainMayAndMayNotCall) {
  const shell::CommandAuthority authority(permission_manifests(), allowed_command_table());
  const auto local = shell::PageKind::local;
  // internal_toggle_maximize passes because it is in the window default set; maximize, unmaximize
  // and toggle_maximize below are not in it.
  for (const char* command : {"plugin:window|start_dragging", "plugin:window|minimize", "plugin:window|close",
                              "plugin:window|internal_toggle_maximize", "plugin:resources|close",
                              "plugin:event|listen", "plugin:event|unlisten", "plugin:app|shell_version"})
    EXPECT_TRUE(authority.permits(command, "main", local)) << command;
  // Matching is exact: a different case, a trailing space, an empty command or an unknown plug-in
  // is refused. "plugin:log|log" is refused because log's default set is never granted.
  for (const char* command :
       {"plugin:window|maximize", "plugin:window|unmaximize", "plugin:window|toggle_maximize", "plugin:window|set_size",
        "plugin:window|set_title", "plugin:window|hide", "plugin:window|show", "plugin:window|create",
        "plugin:webview|create_webview_window", "plugin:log|log", "plugin:window|Close", "plugin:window|close ",
        "plugin:window|", "plugin:", "plugin:nope|close"})
    EXPECT_FALSE(authority.permits(command, "main", local)) << command;
  EXPECT_FALSE(authority.permits("plugin:window|close", "other", local)) << "granted to main only";
  EXPECT_FALSE(authority.permits("plugin:window|close", "main", shell::PageKind::remote)) << "local pages only";
  // Commands without the "plugin:" prefix are expected to pass for a local page in "main" and to
  // be refused for a remote page.
  for (const char* command : {"list_windows", "start_stream", "stop_stream", "switch_source"}) {
    EXPECT_TRUE(authority.permits(command, "main", local)) << command << " reaches the dispatcher";
    EXPECT_FALSE(authority.permits(command, "main", shell::PageKind::remote)) << command << " from a remote page";
  }
}

}  // namespace
}  // namespace vorlune::config
