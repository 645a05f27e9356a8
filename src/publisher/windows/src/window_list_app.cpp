/*
 * Finds the native handle of the shell's "main" window, treating a missing window or a zero handle
 * as none. It then lists the display's windows without that one; a display that cannot be opened
 * gives the api_call_failed error.
 */
#include "vorlune/publisher/window_list.hpp"
#include "vorlune/shell/shell.hpp"

namespace vorlune::publisher {

Result<std::vector<WindowInfo>> list_windows(shell::AppHandle& app) {
  std::optional<x11::WindowId> own;
  if (auto main = app.window("main")) {
    const std::int64_t handle = main->native_handle();
    if (handle != 0) own = handle;
  }
  auto system = x11::open_window_system();
  if (!system) return Error(api_call_failed(system.error().message()));
  return list_windows(**system, own);
}

}  // namespace vorlune::publisher
