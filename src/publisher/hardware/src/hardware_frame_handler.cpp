#include "vorlune/publisher/hardware_frame_handler.hpp"

#include <utility>

#include "vorlune/log.hpp"
#include "vorlune/media/frame_readback.hpp"

namespace vorlune::publisher {

Result<void> handle_hardware_frame(HardwareFrameHandler& handler, const media::CapturedFrame& frame,
                                   bool& stop_request) {
  if (handler.stop->load()) {
    stop_request = true;
    return {};
  }
  const auto bytes = media::read_back(frame, handler.unpadded);

  if (auto resized = handler.encoder.update_resolution(frame.width, frame.height); !resized) {
    // The old session stays; the pending requests wait in the source for a frame it can encode.
    log::warn(log::publisher_target,
              "NVENC resize falhou, mantendo sessão anterior: " + resized.error().full_text());
    return {};
  }

  if (auto rate = handler.video_source->take_pending_rate()) {
    // Whether it rebuilt or failed, the frame goes out on the session there is now.
    (void)handler.encoder.update_bitrate(rate->bitrate_bps);
  }
  const bool key_frame_request = handler.video_source->take_keyframe_request();

  auto unit = handler.encoder.encode_frame(bytes, key_frame_request);
  if (!unit) return std::move(unit).error();

  const std::uint64_t size = unit->data.size();
  media::EncodedFrame encoded;
  encoded.data = std::move(unit->data);
  encoded.timestamp_us = 0;
  encoded.width = frame.width;
  encoded.height = frame.height;
  encoded.delta = unit->delta;
  encoded.codec = media::VideoCodec::h264;
  handler.video_source->push_encoded(std::move(encoded));

  handler.counters->frames.fetch_add(1);
  handler.counters->bytes.fetch_add(size);
  return {};
}

}  // namespace vorlune::publisher
