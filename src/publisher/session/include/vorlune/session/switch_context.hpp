#pragma once
// The running stream as "switch_source" and "stop_stream" need it.

#include <cstdint>
#include <memory>
#include <mutex>

#include "vorlune/media/stop_flag.hpp"
#include "vorlune/session/platform.hpp"
#include "vorlune/session/snapshot.hpp"

namespace vorlune::shell {
class AppHandle;
}

namespace vorlune::session {

struct SwitchContext {
  std::shared_ptr<shell::AppHandle> app;
  VideoSource video_source;
  std::shared_ptr<CaptureSizeCell> capture_size;
  std::shared_ptr<media::StreamCounters> counters;
  ViewerCounter viewers;
  std::shared_ptr<media::AudioSource> audio_source;
  std::int64_t live_since = 0;
  std::uint32_t fps = 0;
  bool software_encoder = true;
  std::shared_ptr<SnapshotGate> gate;

  // Sets the current capture flag and marks the stream as ending, so that a switch that overlaps
  // the end cannot start capture threads that outlive the stream.
  void stop_capture();
  // Puts `next` in place of the current flag and returns the old one; none once the stream ends.
  std::optional<media::StopFlag> replace_capture_stop(media::StopFlag next);
  media::StopFlag current_capture_stop() const;

  explicit SwitchContext(media::StopFlag first_capture_stop) : capture_stop_(std::move(first_capture_stop)) {}

 private:
  mutable std::mutex capture_stop_mutex_;
  media::StopFlag capture_stop_;
  bool ended_ = false;
};

}  // namespace vorlune::session
