#pragma once
// A software H.264 encoder (libx264 through libavcodec) standing in for NVENC in tests: Annex-B
// access units, one per frame, key frames on request.

#include <memory>
#include <string>

#include "synthetic.hpp"
#include "vorlune/media/sources.hpp"

namespace vorlune::livekit::testing {

class X264Encoder {
 public:
  // Empty (with the reason in `why`) when libavcodec has no libx264 encoder.
  static std::unique_ptr<X264Encoder> open(int width, int height, int fps, int bitrate_bps, std::string* why);
  ~X264Encoder();
  bool encode(const PackedI420& picture, bool keyframe, media::EncodedFrame& out);

 private:
  X264Encoder() = default;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vorlune::livekit::testing
