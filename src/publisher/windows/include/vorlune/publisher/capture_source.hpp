#pragma once
// Turns the page's choice (a window id or nothing) into what to capture.

#include <cstdint>
#include <optional>
#include <string_view>

#include "vorlune/error.hpp"
#include "vorlune/media/capture_source.hpp"
#include "vorlune/x11/window_system.hpp"

namespace vorlune::publisher {

using media::CaptureKind;
using media::CaptureSource;

// Why a chosen window cannot be the source: it was closed, withdrawn, or is a child or tool window.
inline constexpr std::string_view window_gone_message = "a janela escolhida não existe mais ou não pode ser capturada";

// No window id: the primary monitor. A window id: that window (a minimised one included), or the
// error above when it can no longer be captured; never the monitor in its place.
Result<CaptureSource> resolve_capture_source(x11::WindowSystem& system, std::optional<std::int64_t> window_id);

// The same over the X display.
Result<CaptureSource> resolve_capture_source(std::optional<std::int64_t> window_id);

}  // namespace vorlune::publisher
