#pragma once
// The shell's built-in commands that the page in window "main" may call: the permission
// manifests of the shell's plug-ins and the table resolved from the grant of "main".

#include "vorlune/shell/shell.hpp"

namespace vorlune::config {

// The eleven manifests, "core" to "log".
shell::PermissionManifests permission_manifests();

// The 95 allowed command keys, each granted to window "main" on local pages; nothing denied.
shell::AllowedCommandTable allowed_command_table();

}  // namespace vorlune::config
