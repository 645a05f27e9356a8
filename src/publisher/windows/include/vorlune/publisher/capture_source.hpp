#pragma once
// Turns the page's choice (a window id or nothing) into what to capture.

#include <cstdint>
#include <optional>

#include "vorlune/error.hpp"
#include "vorlune/media/capture_source.hpp"
#include "vorlune/x11/window_system.hpp"

namespace vorlune::publisher {

using media::CaptureKind;
using media::CaptureSource;

// A window that is no longer capturable is replaced by the primary monitor without a report.
Result<CaptureSource> resolve_capture_source(x11::WindowSystem& system, std::optional<std::int64_t> window_id);

// The same over the X display.
Result<CaptureSource> resolve_capture_source(std::optional<std::int64_t> window_id);

}  // namespace vorlune::publisher
