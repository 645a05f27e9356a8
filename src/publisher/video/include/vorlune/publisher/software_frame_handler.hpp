#pragma once
// The software path: B,G,R,A frames converted to I420 (BT.601, limited range) and pushed into the
// raw-frame video source, whose own encoder does the rest. Counts frames only.

#include <cstdint>
#include <memory>
#include <vector>

#include "vorlune/error.hpp"
#include "vorlune/media/captured_frame.hpp"
#include "vorlune/media/sources.hpp"
#include "vorlune/media/stop_flag.hpp"
#include "vorlune/publisher/frame_handler.hpp"

namespace vorlune::publisher {

struct SoftwareFrameHandler {
  std::vector<std::uint8_t> unpadded;  // read-back buffer for padded rows; grows, never shrinks
  std::shared_ptr<media::RawVideoSource> video_source;
  media::StopFlag stop;
  std::shared_ptr<media::StreamCounters> counters;
};

Result<void> handle_software_frame(SoftwareFrameHandler& handler, const media::CapturedFrame& frame,
                                   bool& stop_request);

// The software handler as the capture thread holds it.
class SoftwareFrameHandlerBox final : public FrameHandler {
 public:
  explicit SoftwareFrameHandlerBox(SoftwareFrameHandler handler) : handler_(std::move(handler)) {}
  Result<void> handle(const media::CapturedFrame& frame, bool& stop_request) override {
    return handle_software_frame(handler_, frame, stop_request);
  }
  const SoftwareFrameHandler& handler() const { return handler_; }

 private:
  SoftwareFrameHandler handler_;
};

}  // namespace vorlune::publisher
