#pragma once
// The window and monitor functions that the window list and source resolution call, one call per
// platform question. The X11 implementation reads EWMH properties, XRandR and X-Resource; tests
// put fakes in its place for what a real server cannot be made to show.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlune/error.hpp"

namespace vorlune::x11 {

// X11 window ids (and RandR output ids for monitors), carried as signed 64-bit integers.
using WindowId = std::int64_t;

struct Rect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

struct WindowStyle {
  bool child = false;        // not a top-level client window
  bool tool_window = false;  // a window type other than normal or dialog, or override-redirect
};

struct DisplayMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Errors carry the platform's error text as their message, with the error code in parentheses.
class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  // The top-level client windows, in the window manager's order.
  virtual Result<std::vector<WindowId>> enumerate_windows() = 0;
  // Shown (viewable) or minimised (iconic): one of the user's windows, as against a withdrawn one.
  virtual bool is_visible(WindowId window) = 0;
  // The window's attributes (its client rectangle) can be read.
  virtual bool client_rect_readable(WindowId window) = 0;
  virtual WindowStyle style(WindowId window) = 0;
  // The title as UTF-8 bytes as the window states them ("" when it has none); an error when the
  // window's title cannot be turned into text.
  virtual Result<std::string> title(WindowId window) = 0;
  // The process of the X client that made the window (X-Resource), else its _NET_WM_PID; never 1.
  // 0 when the owner process is unknown; last_error_text() then tells why.
  virtual std::uint32_t owner_pid(WindowId window) = 0;
  // The platform's text for the error of the last owner_pid() call ("Success (0x00000000)"-like
  // when there was none).
  virtual std::string last_error_text() = 0;
  // The base name of the process's executable, bytes as the system reports them.
  virtual std::optional<std::string> process_image_name(std::uint32_t pid) = 0;
  // The window's own area in root coordinates: what its capture takes. The window manager's
  // frame around it is another client's window and no part of its picture.
  virtual Result<Rect> window_rect(WindowId window) = 0;

  // The monitor that holds the origin: the primary output, else the first active one.
  virtual std::optional<WindowId> primary_monitor() = 0;
  // The monitor's device (output) name, bytes as the system reports them.
  virtual std::optional<std::string> monitor_device_name(WindowId monitor) = 0;
  // The current display mode of the named device.
  virtual std::optional<DisplayMode> display_settings(std::string_view device_name) = 0;
};

// A window system over a connection of its own to `display` ($DISPLAY when null).
Result<std::unique_ptr<WindowSystem>> open_window_system(const char* display = nullptr);

}  // namespace vorlune::x11
