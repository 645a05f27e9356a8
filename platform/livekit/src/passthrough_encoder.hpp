#pragma once
// The video encoder factory of our media engine: libwebrtc's own encoders, except H.264: frames
// that carry a pre-encoded access unit are passed through unchanged, raw frames go to our
// multi-threaded OpenH264 encoder.

#include <memory>

#include "api/video_codecs/video_encoder_factory.h"

namespace vorlune::livekit {

std::unique_ptr<webrtc::VideoEncoderFactory> create_video_encoder_factory();

}  // namespace vorlune::livekit
