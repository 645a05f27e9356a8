#include "vorlune/publisher/software_frame_handler.hpp"

#include <libyuv/convert.h>

#include "vorlune/media/frame_readback.hpp"

namespace vorlune::publisher {

Result<void> handle_software_frame(SoftwareFrameHandler& handler, const media::CapturedFrame& frame,
                                   bool& stop_request) {
  if (handler.stop && handler.stop->load()) {
    stop_request = true;
    return {};
  }
  // None while the encoder is too far behind to take another frame: this one is dropped.
  auto buffer = handler.video_source->make_i420(frame.width, frame.height);
  if (!buffer) return {};
  const auto bytes = media::read_back(frame, handler.unpadded);
  // libyuv's ARGB is B,G,R,A in memory; its ARGBToI420 is BT.601 limited range.
  const int converted = libyuv::ARGBToI420(bytes.data(), static_cast<int>(frame.width) * 4, buffer->data_y(),
                                           buffer->stride_y(), buffer->data_u(), buffer->stride_u(), buffer->data_v(),
                                           buffer->stride_v(), static_cast<int>(frame.width),
                                           static_cast<int>(frame.height));
  if (converted != 0) return Error("I420 conversion failed");
  handler.video_source->push_i420(std::move(buffer), 0);
  handler.counters->frames.fetch_add(1);
  return {};
}

}  // namespace vorlune::publisher
