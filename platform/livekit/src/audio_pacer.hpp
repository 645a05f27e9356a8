#pragma once
// Decides, tick by tick of real time (10 ms), what an audio source hands the encoder: how many of
// its queued frames go out, how many silent frames stand in, and how many of the oldest queued
// frames are dropped. No clock and no samples here, only counts: the source's thread supplies the
// tick, so that the pacing can be driven by a fake clock.
//
// The encoder stamps every frame by sample count, and the viewer's jitter buffer grows on every
// frame that reaches it later than its stamp says (it then keeps that delay for seconds). Hence the
// stream's sound time follows real time: a frame goes out as soon as its time has come and it is
// here, whatever is owed goes out at once (late already, spreading it would only make more frames
// late), and none goes out ahead of its time. Silence stands in only once nothing has come for a
// while, and then for all the time owed; the sound that comes late after silence took its place,
// or that stood in the queue as a backlog, is dropped rather than kept as delay.

#include <cstddef>
#include <cstdint>
#include <limits>

namespace vorlune::livekit {

class AudioPacer {
 public:
  struct Tuning {
    // Ticks owed with nothing queued before silence stands in: covers the jitter of capture
    // (fragments that come together, a capture thread held up on a busy machine: 70 ms and more
    // between two deliveries were seen on two busy cores). Once silence stands in, it goes on
    // standing in at every tick capture has nothing.
    std::int64_t silence_after_ticks = 10;
    // Ticks owed at most, and so frames handed over in one tick at most; a longer hold-up of the
    // pacing thread is skipped, not caught up.
    std::int64_t max_owed_ticks = 20;
    // Frames that may stand in the queue beyond what is owed, as a margin for capture's jitter.
    std::int64_t target_frames = 1;
    // The backlog is judged by its smallest depth over this many ticks: what stood in the queue
    // the whole time is delay, not jitter.
    std::int64_t window_ticks = 25;
  };

  struct Step {
    std::size_t drop = 0;     // oldest queued frames to forget, first
    std::size_t send = 0;     // then queued frames to hand over, in order
    std::size_t silence = 0;  // then silent frames
  };

  AudioPacer() : AudioPacer(Tuning{}) {}
  explicit AudioPacer(Tuning tuning) : tuning_(tuning) {}

  // At `tick` (ticks of real time since the start; a tick missed is simply a larger number),
  // with `queued` frames waiting.
  Step step(std::int64_t tick, std::size_t queued);

  // Frames owed to real time after the last step.
  std::int64_t owed() const { return tick_ - handed_; }

 private:
  Tuning tuning_;
  std::int64_t tick_ = 0;
  std::int64_t handed_ = 0;  // frames handed over or skipped, since the start
  std::int64_t window_left_ = 0;
  std::int64_t window_min_ = std::numeric_limits<std::int64_t>::max();
  bool silence_standing_ = false;     // silence stood in at the last tick capture had nothing
  std::int64_t stood_in_ = 0;         // silent frames handed over for sound that may still come
  bool stood_in_this_window_ = false;
};

}  // namespace vorlune::livekit
