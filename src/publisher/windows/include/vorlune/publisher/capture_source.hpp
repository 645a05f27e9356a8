#pragma once
// Turns the page's choice (a window id or nothing) into what to capture.

#include <cstdint>
#include <optional>
#include <string_view>

#include "vorlune/error.hpp"
#include "vorlune/x11/window_system.hpp"

namespace vorlune::publisher {

enum class CaptureKind : std::uint64_t { monitor = 0, window = 1 };

struct CaptureSource {
  CaptureKind kind = CaptureKind::monitor;
  std::int64_t handle = 0;  // the X11 window id, or the RandR output id of the monitor
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pid = 0;  // 0 for the monitor
  bool operator==(const CaptureSource&) const = default;
};

// Why a chosen window cannot be the source: it was closed, withdrawn, or is a child or tool window.
inline constexpr std::string_view window_gone_message = "a janela escolhida não existe mais ou não pode ser capturada";

// No window id: the primary monitor. A window id: that window (a minimised one included), or the
// error above when it can no longer be captured; never the monitor in its place.
Result<CaptureSource> resolve_capture_source(x11::WindowSystem& system, std::optional<std::int64_t> window_id);

// The same over the X display.
Result<CaptureSource> resolve_capture_source(std::optional<std::int64_t> window_id);

}  // namespace vorlune::publisher
