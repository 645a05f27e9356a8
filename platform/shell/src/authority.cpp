/*
 * Decides whether a command may run for a caller. A command not starting with "plugin:" passes at
 * once from a local page unless the table gates app commands. Otherwise a matching grant in the
 * denied map refuses it, even when an allowed grant also matches, and a command with no matching
 * grant is refused.
 */
#include "glob.hpp"
#include "vorlune/shell/shell.hpp"

namespace vorlune::shell {
namespace {

bool grant_applies(const CommandGrant& grant, std::string_view window, PageKind kind, std::string_view url) {
  bool label_matches = false;
  for (const auto& pattern : grant.windows)
    if (glob_match(pattern, window)) label_matches = true;
  // The shell's webviews carry their window's label.
  for (const auto& pattern : grant.webviews)
    if (glob_match(pattern, window)) label_matches = true;
  // Either label list may match the window label, but the page kind must equal the grant's
  // exactly.
  if (!label_matches || grant.page != kind) return false;
  // A remote grant with no URL pattern applies to every remote URL; with one, an empty URL never
  // matches.
  if (kind == PageKind::remote && grant.remote_url_pattern)
    return !url.empty() && glob_match(*grant.remote_url_pattern, url);
  return true;
}

bool any_applies(const std::map<std::string, std::vector<CommandGrant>>& entries, std::string_view command,
                 std::string_view window, PageKind kind, std::string_view url) {
  auto it = entries.find(std::string(command));
  if (it == entries.end()) return false;
  for (const auto& grant : it->second)
    if (grant_applies(grant, window, kind, url)) return true;
  return false;
}

}  // namespace

CommandAuthority::CommandAuthority(PermissionManifests manifests, AllowedCommandTable table)
    : manifests_(std::move(manifests)), table_(std::move(table)) {}

bool CommandAuthority::permits(std::string_view command, std::string_view window, PageKind kind,
                               std::string_view url) const {
  const bool builtin = command.starts_with("plugin:");
  if (!builtin && !table_.app_commands_gated && kind == PageKind::local) return true;
  if (any_applies(table_.denied, command, window, kind, url)) return false;
  return any_applies(table_.allowed, command, window, kind, url);
}

}  // namespace vorlune::shell
