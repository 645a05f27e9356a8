#pragma once
// Scripts the shell injects into every frame of its windows at document start.

#include <string>
#include <string_view>

namespace vorlune::shell {

// Name of the script message handler the bridge posts calls to.
inline constexpr const char* bridge_channel = "vorlune";
inline constexpr const char* console_channel = "vorlune_console";
// Global function through which the shell delivers events: (event, payload JSON text, handler ids).
inline constexpr const char* event_entry = "__VORLUNE_SHELL_DELIVER__";

// `window.__VORLUNE_SHELL__` (invoke, listen, label) and the drag-region handler.
std::string bridge_script(std::string_view window_label, std::string_view token);
// Forwards console output and uncaught errors to the shell.
std::string console_script();

}  // namespace vorlune::shell
