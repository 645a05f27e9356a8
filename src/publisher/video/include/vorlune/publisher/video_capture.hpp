#pragma once
// The "wgc-capture" thread: captures one window or monitor and hands every frame to the handler
// of its path, on the thread's own event loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <variant>

#include "vorlune/error.hpp"
#include "vorlune/media/capture_size.hpp"
#include "vorlune/media/capture_source.hpp"
#include "vorlune/media/sources.hpp"
#include "vorlune/media/stop_flag.hpp"
#include "vorlune/publisher/frame_handler.hpp"
#include "vorlune/x11/capture.hpp"

namespace vorlune::publisher {

// The pre-encoded source on the hardware path, the raw-frame source on the software path.
using VideoSourceRef = media::VideoSource;

struct VideoCaptureParams {
  media::CaptureKind kind = media::CaptureKind::monitor;
  std::int64_t handle = 0;    // the X11 window id, or the RandR output id
  VideoSourceRef video_source;
  media::StopFlag stop;
  std::shared_ptr<media::StreamCounters> counters;
  std::uint32_t width = 0;    // hardware path: the first encoder session's size and frame rate
  std::uint32_t height = 0;
  std::uint32_t fps = 0;      // also the most frames a second the capture delivers
  bool software_encoder = true;
  // Told the size of the first frame delivered and of every new size after it; may be none.
  std::shared_ptr<media::CaptureSizeCell> capture_size;
};

// What the thread is built from; tests replace the platform parts.
struct VideoCaptureHooks {
  std::function<Result<std::unique_ptr<x11::Capture>>(media::CaptureKind kind, std::int64_t handle)> open_capture;
  std::function<Result<std::unique_ptr<FrameHandler>>(std::shared_ptr<media::EncodedVideoSource>, media::StopFlag,
                                                      std::shared_ptr<media::StreamCounters>, std::uint32_t width,
                                                      std::uint32_t height, std::uint32_t fps)>
      open_hardware;
  // How long the loop sleeps at most, so a stop request reaches a still source.
  std::chrono::milliseconds stop_poll{50};
};

// The X11 capture and the NVENC hardware path.
VideoCaptureHooks default_video_capture_hooks();

// Success when the stop flag or a handler ended the capture or the source went away; an error
// when the encoder or the capture could not start, a handler failed or the event loop broke.
Result<void> run_video_capture(VideoSourceRef video_source, media::CaptureKind kind, std::int64_t handle,
                               std::uint32_t width, std::uint32_t height, std::uint32_t fps, bool software_encoder,
                               media::StopFlag stop, std::shared_ptr<media::StreamCounters> counters,
                               std::shared_ptr<media::CaptureSizeCell> capture_size,
                               const VideoCaptureHooks& hooks = default_video_capture_hooks());

// The thread's body: names the thread "wgc-capture", runs the capture and drops its result.
void video_capture_thread_entry(VideoCaptureParams params);

// Starts the thread detached. An error only when no thread could be created.
Result<void> spawn_video_capture_thread(VideoCaptureParams params);

}  // namespace vorlune::publisher
