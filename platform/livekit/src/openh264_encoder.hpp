#pragma once
// The software path's H.264 encoder: OpenH264 with one slice per thread, so that a picture is
// encoded on several cores at once. The media stack keeps its rate control (SetRates), its key
// frame requests (Encode's frame types) and its quality scaling (the QP of each picture).

#include <memory>

#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_encoder.h"

namespace vorlune::livekit {

// How many threads (and slices) a picture of `width` × `height` is encoded with, given the cores
// this process may run on. OpenH264 uses at most four.
int openh264_thread_count(int width, int height, int cores);

// The cores this process may run on (its affinity mask, not the machine's count).
int usable_cores();

std::unique_ptr<webrtc::VideoEncoder> create_openh264_encoder(const webrtc::SdpVideoFormat& format);

}  // namespace vorlune::livekit
