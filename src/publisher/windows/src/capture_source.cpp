/*
 * Resolves the page's choice into a CaptureSource. A window id is first checked with
 * is_capturable_window, then sized from two window_rect reads and tagged with its owner's pid. No
 * id leads to the primary monitor, whose sides come from monitor_side, which fetches the device
 * name and the display settings anew for each side. Failures carry a Portuguese message for the
 * page; for window reads the causes are the api_call_failed text followed by the raw system text.
 */
#include "vorlune/publisher/capture_source.hpp"

#include "vorlune/publisher/text.hpp"
#include "vorlune/publisher/window_list.hpp"

namespace vorlune::publisher {
namespace {

// Causes are ordered: the api_call_failed wrapping comes first, then the bare system text.
Error system_failure(std::string message, const std::string& system_text) {
  return Error(std::move(message), {api_call_failed(system_text), system_text});
}

// Window sides below two become two: 1, 0 and -10 all give 2, while 3 and 921 pass unchanged.
// Monitor sides never go through here.
std::uint32_t at_least_two(std::int64_t side) { return side <= 2 ? 2u : static_cast<std::uint32_t>(side); }

// One side of the monitor's current display mode, read afresh: name, then settings.
Result<std::uint32_t> monitor_side(x11::WindowSystem& system, std::int64_t monitor, bool width, const char* message) {
  const auto name = system.monitor_device_name(monitor);
  if (!name) return Error(message, {"Failed to get monitor information."});
  // The device name is cut at its first zero byte before it is checked as UTF-8 and handed to
  // display_settings.
  const std::string_view device = up_to_nul(*name);
  if (auto decode = utf8_error(device)) {
    return Error(message, {"Failed to convert a Windows string: " + *decode, *decode});
  }
  const auto mode = system.display_settings(device);
  if (!mode) return Error(message, {"Failed to get the monitor's display settings."});
  return width ? mode->width : mode->height;
}

}  // namespace

Result<CaptureSource> resolve_capture_source(x11::WindowSystem& system, std::optional<std::int64_t> window_id) {
  // A chosen window is never widened to the whole screen: that would share more than the host chose.
  if (window_id && !is_capturable_window(system, *window_id))
    return Error(std::string(window_gone_message), {"window " + std::to_string(*window_id) + " cannot be captured"});
  if (window_id) {
    const x11::WindowId window = *window_id;
    auto first = system.window_rect(window);
    if (!first) return system_failure("sem largura da janela", first.error().message());
    // Width comes from the first read and height from the second, computed in 64 bits. A rect of
    // {-20, -30, 1900, 1050} gives 1920 by 1080, and a right edge left of the left one gives a
    // negative width, which at_least_two raises.
    const std::int64_t width = std::int64_t{first->right} - first->left;
    auto second = system.window_rect(window);
    if (!second) return system_failure("sem altura da janela", second.error().message());
    const std::int64_t height = std::int64_t{second->bottom} - second->top;
    const std::uint32_t pid = system.owner_pid(window);
    // A zero pid counts as failure, and its cause is whatever last_error_text reports at that
    // moment.
    if (pid == 0) return system_failure("sem processo dono da janela", system.last_error_text());
    return CaptureSource{.kind = CaptureKind::window,
                         .handle = window,
                         .width = at_least_two(width),
                         .height = at_least_two(height),
                         .pid = pid};
  }

  const auto monitor = system.primary_monitor();
  if (!monitor) return Error("sem monitor primário", {"Failed to find the specified monitor."});
  auto width = monitor_side(system, *monitor, true, "sem largura do monitor");
  if (!width) return std::move(width).error();
  auto height = monitor_side(system, *monitor, false, "sem altura do monitor");
  if (!height) return std::move(height).error();
  return CaptureSource{.kind = CaptureKind::monitor, .handle = *monitor, .width = *width, .height = *height};
}

Result<CaptureSource> resolve_capture_source(std::optional<std::int64_t> window_id) {
  auto system = x11::open_window_system();
  // Without a display there is neither a window nor a monitor to capture.
  if (!system) return Error("sem monitor primário", {"Failed to find the specified monitor."});
  return resolve_capture_source(**system, window_id);
}

}  // namespace vorlune::publisher
