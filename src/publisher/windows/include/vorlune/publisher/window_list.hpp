#pragma once
// The capturable top-level windows, as the "list_windows" command returns them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlune/error.hpp"
#include "vorlune/json_writer.hpp"
#include "vorlune/x11/window_system.hpp"

namespace vorlune::shell {
class AppHandle;
}

namespace vorlune::publisher {

struct WindowInfo {
  std::int64_t id = 0;
  std::string title;
  std::string process_name;  // "—" when the owner process's name cannot be read
  bool operator==(const WindowInfo&) const = default;
};

// The process name of a window whose owner cannot be read: U+2014 EM DASH.
inline constexpr std::string_view unknown_process_name = "\xE2\x80\x94";

// Visible, client rectangle readable, neither a child nor a tool window.
bool is_capturable_window(x11::WindowSystem& system, x11::WindowId window);

// The entry for one window, or nothing when it is the own window or has no usable title.
std::optional<WindowInfo> describe_window(x11::WindowSystem& system, x11::WindowId window,
                                          std::optional<x11::WindowId> own_window);

// Byte order of the full Unicode lower-case mappings (Final_Sigma included), shorter first.
bool window_title_less(std::string_view a, std::string_view b);

// The capturable windows except `own_window`, sorted stably by title.
Result<std::vector<WindowInfo>> list_windows(x11::WindowSystem& system, std::optional<x11::WindowId> own_window);

// The same over the X display, leaving out the application's window "main".
Result<std::vector<WindowInfo>> list_windows(shell::AppHandle& app);

// {"id":…,"title":…,"process_name":…}
void write_window_info_json(const WindowInfo& info, json::Writer& writer);
// The command's result: a JSON array of entries in list order.
std::string window_list_json(const std::vector<WindowInfo>& list);

// "A Windows API call failed: " followed by the system's error text.
std::string api_call_failed(std::string_view system_text);

}  // namespace vorlune::publisher
