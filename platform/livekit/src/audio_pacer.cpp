#include "audio_pacer.hpp"

#include <algorithm>

namespace vorlune::livekit {

AudioPacer::Step AudioPacer::step(std::int64_t tick, std::size_t queued_frames) {
  Step s;
  tick_ = std::max(tick_, tick);
  if (tick_ - handed_ > tuning_.max_owed_ticks) handed_ = tick_ - tuning_.max_owed_ticks;
  auto queued = static_cast<std::int64_t>(queued_frames);

  if (window_left_ <= 0) {
    // A backlog that stood the whole window is cut back to the margin at once: let out at real
    // time it would stay as delay, let out faster it would reach the viewer as jitter.
    if (window_min_ != std::numeric_limits<std::int64_t>::max() && window_min_ > tuning_.target_frames) {
      const std::int64_t drop = std::min(queued, window_min_ - tuning_.target_frames);
      s.drop = static_cast<std::size_t>(drop);
      queued -= drop;
    }
    window_left_ = tuning_.window_ticks;
    window_min_ = std::numeric_limits<std::int64_t>::max();
  }

  std::int64_t owed = tick_ - handed_;
  std::int64_t budget = std::min(owed, tuning_.max_frames_per_tick);
  const std::int64_t send = std::min(budget, queued);
  s.send = static_cast<std::size_t>(send);
  owed -= send;
  queued -= send;
  budget -= send;
  if (queued == 0 && owed > tuning_.silence_after_ticks) {
    const std::int64_t silence = std::min(owed - tuning_.silence_after_ticks, budget);
    s.silence = static_cast<std::size_t>(silence);
    owed -= silence;
  }
  handed_ = tick_ - owed;

  window_min_ = std::min(window_min_, queued - owed);
  --window_left_;
  return s;
}

}  // namespace vorlune::livekit
