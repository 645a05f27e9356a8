#pragma once
// Which repeats of a still picture an encoder codes. The media stack's zero-hertz cadence repeats
// the last frame at the stream's rate until the encoder reports its quality converged, which this
// media stack does for VP8 alone: an H.264 stream would be coded at the full rate for as long as
// the picture stays still. So the encoder codes the repeats itself while they still refine the
// picture (a repeat's QP above kSettledQp, at most kMaxRefinements of them), then one a second, as
// the cadence does once converged, and any on which a key frame is wanted.

#include <cstdint>

namespace vorlune::livekit {

class StillRefinement {
 public:
  // A repeat coded at this QP or below adds nothing a viewer would see.
  static constexpr int kSettledQp = 24;
  // Repeats coded after every change whatever their QP: a viewer may hold a lone frame back until
  // a later one follows, so a change is never left without a few behind it.
  static constexpr int kMinRefinements = 6;
  // Enough for the rate control to bring a key frame or a large change down to kSettledQp at
  // screen-sharing bit rates; the bound keeps a starved stream from coding at the full rate.
  static constexpr int kMaxRefinements = 12;
  static constexpr std::int64_t kIdleRepeatUs = 1'000'000;

  // repeat: the frame holds no change (the cadence's repeats carry an empty update rectangle).
  // A change starts the refinement over even if the encoder then skips it: its repeats must
  // bring it out.
  bool wants(bool repeat, bool key_wanted, std::int64_t now_us) {
    if (!repeat) {
      refinements_ = 0;
      settled_ = false;
      return true;
    }
    if (key_wanted || !coded_any_ || !settled_) return true;
    return now_us - last_coded_us_ >= kIdleRepeatUs;
  }

  // After a frame was coded at `qp` (-1: unknown).
  void coded(bool repeat, bool key, int qp, std::int64_t now_us) {
    coded_any_ = true;
    last_coded_us_ = now_us;
    if (!repeat || key) {
      // A change or a key frame starts the refinement over.
      refinements_ = 0;
      settled_ = false;
      return;
    }
    ++refinements_;
    if (refinements_ < kMinRefinements) return;
    if ((qp >= 0 && qp <= kSettledQp) || refinements_ >= kMaxRefinements) settled_ = true;
  }

 private:
  bool coded_any_ = false;
  bool settled_ = false;
  int refinements_ = 0;
  std::int64_t last_coded_us_ = 0;
};

}  // namespace vorlune::livekit
