#pragma once
// Picture capture of one window (XComposite + MIT-SHM) or one monitor (MIT-SHM on the root), with
// change notification through XDamage. Each capture has a connection of its own, so it can be
// served from its thread's own event loop.

#include <cstdint>
#include <memory>

#include "vorlune/error.hpp"
#include "vorlune/x11/window_system.hpp"

namespace vorlune::x11 {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// B,G,R,A bytes; `height` rows of `row_pitch` bytes. Valid until the next grab() or recreate().
struct Image {
  const std::uint8_t* data = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t row_pitch = 0;
};

struct CaptureEvents {
  bool changed = false;  // the picture changed (or became capturable again)
  bool closed = false;   // the window was destroyed or the monitor went away
};

class Capture {
 public:
  virtual ~Capture() = default;
  // Readable when events are waiting for dispatch().
  virtual int event_fd() const = 0;
  // Reads every waiting event. An error when the connection to the server broke.
  virtual Result<CaptureEvents> dispatch() = 0;
  // The source's current size.
  virtual Size content_size() const = 0;
  // Makes the capture buffers for a source of this size.
  virtual Result<void> recreate(Size size) = 0;
  // Copies the current picture (of the size last given to recreate()) into the capture buffer.
  virtual Result<Image> grab() = 0;
};

// Captures the top-level window `window`, starting with buffers of its current size. `display`
// names the X display; null means $DISPLAY.
Result<std::unique_ptr<Capture>> open_window_capture(WindowId window, const char* display = nullptr);
// Captures the area of the RandR output `monitor` on the root window.
Result<std::unique_ptr<Capture>> open_monitor_capture(WindowId monitor, const char* display = nullptr);

}  // namespace vorlune::x11
