#pragma once
// Scripts the shell injects into its windows at document start.
//
// The bridge has two halves. The channel to the native side lives in a script world of its own,
// which the page's scripts cannot reach: they cannot see its token, post to its channel or change
// the built-ins it uses. It is injected only into the top frame of the application's own origin.
// The page-facing half (`window.__VORLUNE_SHELL__`) runs in the page's world of that same frame
// and talks to the other half through DOM events carrying strings only. Each half takes its events
// first and stops them, so the page's own listeners neither read nor make up a call, a reply or an
// event; hooks on shared built-ins see neither a call's arguments nor its replies. What a page
// script can still do: call the bridge itself, and hand on what it was given through whatever it
// made of the built-ins.

#include <string>
#include <string_view>

namespace vorlune::shell {

// The application's own pages: the only origin that gets the bridge or may be loaded.
inline constexpr std::string_view own_origin = "vorlune://localhost";
// User-script allow list entry for that origin.
inline constexpr const char* own_pages_pattern = "vorlune://localhost/*";

// The isolated script world of the bridge's channel, and the channel's message handler there.
inline constexpr const char* bridge_world = "vorlune-shell";
inline constexpr const char* bridge_channel = "vorlune";
inline constexpr const char* console_channel = "vorlune_console";
// Global function of the bridge world through which the shell delivers events:
// (event, payload JSON text, handler ids).
inline constexpr const char* event_entry = "__vorluneDeliver";

// The bridge world's half: the channel, the token, and the drag-region handler.
std::string bridge_channel_script(std::string_view window_label, std::string_view token);
// The page world's half: `window.__VORLUNE_SHELL__` (invoke, listen, label).
std::string bridge_page_script(std::string_view window_label);
// Forwards console output and uncaught errors to the shell.
std::string console_script();

}  // namespace vorlune::shell
