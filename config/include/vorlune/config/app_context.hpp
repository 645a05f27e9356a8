#pragma once
// The application context handed to the shell: identity, the one window, icons, the embedded
// pages and the command authority. Built once, on the context thread.

#include <optional>
#include <string_view>

#include "vorlune/assets/embedded_assets.hpp"
#include "vorlune/shell/shell.hpp"

namespace vorlune::config {

// Fills `place` with the context. A fault is fatal: it throws, and the context thread that
// runs this ends abnormally.
void build_app_context(std::optional<shell::AppContext>& place, assets::EmbeddedAssets assets);

// The same with another version text; only a text that is not a semantic version makes a
// difference (a fatal error). For tests of the abnormal end.
void build_app_context_with_version(std::optional<shell::AppContext>& place, assets::EmbeddedAssets assets,
                                    std::string_view version);

// The body of the context thread: builds the context into `place` and returns it.
std::optional<shell::AppContext>& context_thread_entry(std::optional<shell::AppContext>& place,
                                                       const assets::EmbeddedAssets& assets);

// The one window, "main".
shell::WindowSettings main_window_settings();

}  // namespace vorlune::config
