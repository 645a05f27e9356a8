#include "vorlune/publisher/video_capture.hpp"

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "vorlune/allocator.hpp"
#include "vorlune/publisher/hardware_path.hpp"
#include "vorlune/publisher/software_frame_handler.hpp"

namespace vorlune::publisher {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for the capture's events until `deadline`, to the microsecond: poll's whole milliseconds
// would round every wait up and make the frame rate drift below its target.
bool wait_for_events(int fd, Clock::time_point deadline) {
  const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
  const timespec timeout{static_cast<time_t>(secs.count()),
                         static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count())};
  pollfd pfd{fd, POLLIN, 0};
  return ppoll(&pfd, 1, &timeout, nullptr) >= 0 || errno == EINTR;
}

// Serves the capture's events until a handler, the stop flag or the source ends it.
Result<void> capture_loop(x11::Capture& capture, FrameHandler& handler, const media::StopFlag& stop,
                          media::CaptureSizeCell* capture_size, std::uint32_t fps,
                          std::chrono::milliseconds stop_poll) {
  const auto interval = fps > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / fps
                                : Clock::duration::zero();
  x11::Size last_size = capture.content_size();
  bool pending = true;  // the first picture goes out without waiting for a change
  auto next_due = Clock::now();
  std::optional<Error> stored;
  // A grab's round trip may read the next events off the connection into its queue, where they no
  // longer wake the descriptor: after a grab the queue is looked at before any wait, or the next
  // change would sleep there until a later one arrived.
  bool grabbed = false;
  std::optional<media::CaptureSize> reported;  // the size last told to `capture_size`
  // The first picture goes once more an interval later, changed or not. A still source gives a
  // capture one frame, which the media stack may drop on its way (a switch's first frame close
  // behind the old source's last, an encoder still busy with it); the viewer would then see the
  // old source until the next repeat of a still picture, up to a second later.
  bool repeat_first = true;

  for (;;) {
    auto deadline = Clock::now() + stop_poll;
    if (pending) deadline = std::min(deadline, next_due);
    if (!std::exchange(grabbed, false) && !wait_for_events(capture.event_fd(), deadline)) {
      return Error(std::string("capture event loop failed: ") + std::strerror(errno));
    }
    auto events = capture.dispatch();
    if (!events) return std::move(events).error().context("capture event loop failed");
    if (events->closed) break;
    if (events->changed) pending = true;
    // A still source delivers no frames, so the flag is also looked at here.
    if (stop && stop->load()) break;
    const auto now = Clock::now();
    if (!pending || now < next_due) continue;

    pending = false;
    // A fixed schedule: the next frame is due one interval after this one was, so wake-up delays
    // do not add up. A frame more than an interval late is not made up for with a burst.
    next_due += interval;
    if (next_due <= now) next_due = now + interval;
    const x11::Size size = capture.content_size();
    if (size != last_size) {
      // The first frame of a new size is dropped while the buffers are made anew; a failure
      // leaves the old size so that the next frame tries again. After a success the picture of
      // the new size follows without waiting for another change.
      if (capture.recreate(size)) {
        last_size = size;
        pending = true;
      }
      continue;
    }
    auto image = capture.grab();
    if (!image) continue;  // unmapped, or resized under us: the next event says which
    // Both paths get the picture at the size it is sent at: an odd side loses its last row or
    // column here, in the open, rather than inside an encoder.
    const media::CaptureSize sent = media::sent_size(image->width, image->height);
    const media::CapturedFrame frame{image->data, sent.width, sent.height, image->row_pitch};
    bool stop_request = false;
    grabbed = true;
    auto handled = handler.handle(frame, stop_request);
    if (!handled) {
      stored = std::move(handled).error();
      break;
    }
    if (stop_request) break;
    // The size shown is that of the frames sent: the resolved source's may differ (a window's
    // frame), and a window may be resized while it is shared.
    if (capture_size && reported != sent && capture_size->store_unless_stopped(stop, sent)) reported = sent;
    if (std::exchange(repeat_first, false)) pending = true;
  }
  if (stored) return std::move(*stored);
  return {};
}

}  // namespace

VideoCaptureHooks default_video_capture_hooks() {
  VideoCaptureHooks hooks;
  hooks.open_capture = [](media::CaptureKind kind, std::int64_t handle) {
    return kind == media::CaptureKind::window ? x11::open_window_capture(handle) : x11::open_monitor_capture(handle);
  };
  hooks.open_hardware = open_hardware_frame_handler;
  return hooks;
}

Result<void> run_video_capture(VideoSourceRef video_source, media::CaptureKind kind, std::int64_t handle,
                               std::uint32_t width, std::uint32_t height, std::uint32_t fps, bool software_encoder,
                               media::StopFlag stop, std::shared_ptr<media::StreamCounters> counters,
                               std::shared_ptr<media::CaptureSizeCell> capture_size, const VideoCaptureHooks& hooks) {
  std::unique_ptr<FrameHandler> handler;
  if (!software_encoder) {
    auto* encoded = std::get_if<std::shared_ptr<media::EncodedVideoSource>>(&video_source);
    if (!encoded || !*encoded) {
      return Error("sessão NVENC falhou ao abrir", {"the hardware path needs the pre-encoded video source"});
    }
    const media::CaptureSize sent = media::sent_size(width, height);
    auto opened = hooks.open_hardware(*encoded, stop, counters, sent.width, sent.height, fps);
    if (!opened) return std::move(opened).error().context("sessão NVENC falhou ao abrir");
    handler = std::move(opened).value();
  } else {
    auto* raw = std::get_if<std::shared_ptr<media::RawVideoSource>>(&video_source);
    if (!raw || !*raw) return Error("the software path needs the raw-frame video source");
    handler = std::make_unique<SoftwareFrameHandlerBox>(SoftwareFrameHandler{{}, *raw, stop, counters});
  }
  video_source = {};  // the handler holds the source from here on

  auto capture = hooks.open_capture(kind, handle);
  if (!capture) return std::move(capture).error();
  auto result = capture_loop(**capture, *handler, stop, capture_size.get(), fps, hooks.stop_poll);
  // Capture first, then the handler (and with it, on the hardware path, the encoder).
  capture->reset();
  handler.reset();
  return result;
}

void video_capture_thread_entry(VideoCaptureParams params) {
  pthread_setname_np(pthread_self(), "wgc-capture");
  // Neither the outcome nor its error goes anywhere: the stream's status stays as it is.
  (void)run_video_capture(std::move(params.video_source), params.kind, params.handle, params.width, params.height,
                          params.fps, params.software_encoder, std::move(params.stop), std::move(params.counters),
                          std::move(params.capture_size));
  release_free_memory();  // a switch starts the next capture on a thread of its own
}

Result<void> spawn_video_capture_thread(VideoCaptureParams params) {
  try {
    std::thread(video_capture_thread_entry, std::move(params)).detach();
  } catch (const std::system_error& e) {
    return Error(e.what());  // the system's own text, as the page shows it
  }
  return {};
}

}  // namespace vorlune::publisher
