#pragma once
// What a capture is of: a window or a monitor, with its size and (for a window) its process.

#include <cstdint>

namespace vorlune::media {

enum class CaptureKind : std::uint64_t { monitor = 0, window = 1 };

struct CaptureSource {
  CaptureKind kind = CaptureKind::monitor;
  std::int64_t handle = 0;  // the X11 window id, or the RandR output id of the monitor
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pid = 0;  // 0 for the monitor
  bool operator==(const CaptureSource&) const = default;
};

}  // namespace vorlune::media
