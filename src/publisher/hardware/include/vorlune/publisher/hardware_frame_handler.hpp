#pragma once
// The hardware path's work for each captured frame: read back, keep the encoder at the frame's
// size and the media stack's target rate, encode, push the access unit, count it.

#include <cstdint>
#include <memory>
#include <vector>

#include "vorlune/error.hpp"
#include "vorlune/media/captured_frame.hpp"
#include "vorlune/media/sources.hpp"
#include "vorlune/media/stop_flag.hpp"
#include "vorlune/nvenc/encoder.hpp"

namespace vorlune::publisher {

struct HardwareFrameHandler {
  nvenc::NvencEncoder encoder;
  std::vector<std::uint8_t> unpadded;  // read-back rows of padded frames; grows, never shrinks
  std::shared_ptr<media::EncodedVideoSource> video_source;
  media::StopFlag stop;
  std::shared_ptr<media::StreamCounters> counters;
};

// Success with `stop_request` raised ends the capture, as does an error (a frame that could not
// be encoded). A frame whose size no session can be opened for is dropped with a warning.
Result<void> handle_hardware_frame(HardwareFrameHandler& handler, const media::CapturedFrame& frame,
                                   bool& stop_request);

}  // namespace vorlune::publisher
