#include "audio_pacer.hpp"

#include <algorithm>

namespace vorlune::livekit {

AudioPacer::Step AudioPacer::step(std::int64_t tick, std::size_t queued_frames) {
  Step s;
  tick_ = std::max(tick_, tick);
  if (tick_ - handed_ > tuning_.max_owed_ticks) handed_ = tick_ - tuning_.max_owed_ticks;
  auto queued = static_cast<std::int64_t>(queued_frames);
  std::int64_t owed = tick_ - handed_;

  // Sound of a time silence already stood in for comes late (a sound server that was held up
  // sends what it owes at once): its time is gone, and kept it would stay as delay.
  const std::int64_t backlog = queued - owed - tuning_.target_frames;
  if (stood_in_ > 0 && backlog > 0) {
    const std::int64_t drop = std::min(stood_in_, backlog);
    s.drop += static_cast<std::size_t>(drop);
    queued -= drop;
    stood_in_ -= drop;
  }

  if (window_left_ <= 0) {
    // A backlog that stood the whole window is cut back to the margin at once: let out at real
    // time it would stay as delay, let out faster it would reach the viewer ahead of its time.
    if (window_min_ != std::numeric_limits<std::int64_t>::max() && window_min_ > tuning_.target_frames) {
      const std::int64_t drop = std::min(queued, window_min_ - tuning_.target_frames);
      s.drop += static_cast<std::size_t>(drop);
      queued -= drop;
    }
    // Silence stood in long enough ago that what it stood in for is not coming any more.
    if (!stood_in_this_window_) stood_in_ = 0;
    stood_in_this_window_ = false;
    window_left_ = tuning_.window_ticks;
    window_min_ = std::numeric_limits<std::int64_t>::max();
  }

  const std::int64_t send = std::min(owed, queued);
  s.send = static_cast<std::size_t>(send);
  owed -= send;
  queued -= send;
  if (send > 0) silence_standing_ = false;
  if (queued == 0 && owed > 0 && (silence_standing_ || owed > tuning_.silence_after_ticks)) {
    s.silence = static_cast<std::size_t>(owed);
    stood_in_ += owed;
    stood_in_this_window_ = true;
    silence_standing_ = true;
    owed = 0;
  }
  handed_ = tick_ - owed;

  window_min_ = std::min(window_min_, queued - owed);
  --window_left_;
  return s;
}

}  // namespace vorlune::livekit
