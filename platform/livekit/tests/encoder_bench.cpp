// Prints, never asserts: per-picture wall time and CPU time of the software path's H.264 encoder
// (ours, through the media engine's factory) beside libwebrtc's built-in one, on the same moving
// synthetic picture, at the sizes and rates given.
//   vorlune_livekit_encoder_bench [frames=300] [WxH@fps ...]   (default 1920x1080@60 1280x720@30)

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_codec.h"
#include "media/base/media_constants.h"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "openh264_encoder.hpp"
#include "passthrough_encoder.hpp"
#include "synthetic.hpp"

namespace lk = vorlune::livekit;
namespace lkt = vorlune::livekit::testing;

namespace {

// Times two software H.264 encoders on identical input: the one from the library's encoder factory
// and libwebrtc's built-in one. For each WxH@fps case, run() configures a single-stream
// screenshare codec at 8 Mbit/s, draws a moving synthetic picture per frame, times each Encode
// call, and counts output through a Sizes callback. Then it prints wall-time percentiles, CPU per
// picture, the resulting bitrate and how many pictures came out. main parses the picture count and
// cases, and runs both encoders on every case.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Gets each encoded picture; bytes and frames give the bitrate, and frames can fall below the
// input count because frame dropping is enabled.
struct Sizes : webrtc::EncodedImageCallback {
  double bytes = 0;
  int frames = 0;
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*) override {
    bytes += static_cast<double>(image.size());
    ++frames;
    return Result(Result::OK);
  }
};

void run(const char* name, std::unique_ptr<webrtc::VideoEncoder> encoder, int width, int height, int fps,
         int frames) {
  webrtc::VideoCodec codec;
  codec.codecType = webrtc::kVideoCodecH264;
  codec.mode = webrtc::VideoCodecMode::kScreensharing;
  codec.width = static_cast<std::uint16_t>(width);
  codec.height = static_cast<std::uint16_t>(height);
  codec.maxFramerate = static_cast<std::uint32_t>(fps);
  // VideoCodec bitrates are in kbps, so 8000 matches the 8'000'000 bps allocation below.
  codec.startBitrate = 8000;
  codec.maxBitrate = 8000;
  codec.numberOfSimulcastStreams = 1;
  auto& stream = codec.simulcastStream[0];
  stream.width = codec.width;
  stream.height = codec.height;
  stream.maxFramerate = static_cast<float>(fps);
  stream.numberOfTemporalLayers = 1;
  stream.maxBitrate = stream.targetBitrate = 8000;
  stream.minBitrate = 30;
  stream.qpMax = 51;
  stream.active = true;
  // Dropped pictures lower the "out" count and leave the bitrate computed over emitted pictures.
  codec.SetFrameDropEnabled(true);
  if (encoder->InitEncode(&codec, webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false),
                                                                 lk::usable_cores(), 1200)) != WEBRTC_VIDEO_CODEC_OK) {
    std::printf("%-10s %dx%d@%d: InitEncode failed\n", name, width, height, fps);
    return;
  }
  Sizes sizes;
  encoder->RegisterEncodeCompleteCallback(&sizes);
  webrtc::VideoBitrateAllocation allocation;
  allocation.SetBitrate(0, 0, 8'000'000);
  encoder->SetRates({allocation, static_cast<double>(fps)});

  lkt::PackedI420 picture;
  picture.width = width;
  picture.height = height;
  std::vector<double> wall;
  const double cpu0 = cpu_seconds();
  for (int i = 0; i < frames; ++i) {
    lkt::draw_packed(picture, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i));
    // Chroma planes are half width rounded up; for example, width 1921 gives stride 961.
    auto buffer = webrtc::I420Buffer::Copy(width, height, picture.y.data(), width, picture.u.data(), (width + 1) / 2,
                                           picture.v.data(), (width + 1) / 2);
    // Timestamps start at 1 s and advance by 1000/fps ms in integer steps. At 60 fps, i=1 gives
    // 1016 ms, and the RTP timestamp uses the 90 kHz video clock.
    const std::int64_t ms = 1000 + std::int64_t{i} * 1000 / fps;
    auto frame = webrtc::VideoFrame::Builder()
                     .set_video_frame_buffer(buffer)
                     .set_timestamp_rtp(static_cast<std::uint32_t>(ms * 90))
                     .set_timestamp_ms(ms)
                     .build();
    frame.set_ntp_time_ms(ms);
    // Only the first picture is forced to a key frame.
    std::vector<webrtc::VideoFrameType> types = {i == 0 ? webrtc::VideoFrameType::kVideoFrameKey
                                                        : webrtc::VideoFrameType::kVideoFrameDelta};
    const auto start = std::chrono::steady_clock::now();
    encoder->Encode(frame, &types);
    // Wall time covers only the Encode call; CPU time also covers drawing, copying and any encoder
    // threads.
    wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  const double cpu = cpu_seconds() - cpu0;
  encoder->Release();
  std::sort(wall.begin(), wall.end());
  // For 300 pictures, p95 reads index 285 and the median index 150.
  const auto at = [&](double p) { return wall[std::min(wall.size() - 1, static_cast<std::size_t>(wall.size() * p))]; };
  std::printf("%-10s %4dx%-4d @%2d  wall median %6.2f ms  p95 %6.2f ms  CPU %6.2f ms/picture  %5.2f Mbit/s  %d of %d out\n",
              name, width, height, fps, at(0.5), at(0.95), cpu * 1000 / frames,
              sizes.frames ? sizes.bytes * 8 * fps / sizes.frames / 1e6 : 0.0, sizes.frames, frames);
}

}  // namespace

int main(int argc, char** argv) {
  // Fewer than 10 pictures is raised to 10, so the percentiles have some spread.
  const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
  std::vector<std::string> cases;
  for (int i = 2; i < argc; ++i) cases.emplace_back(argv[i]);
  if (cases.empty()) cases = {"1920x1080@60", "1280x720@30"};
  std::printf("H.264 software encoders, %d pictures each, %d usable cores (CPU: the whole process)\n", frames,
              lk::usable_cores());
  const webrtc::SdpVideoFormat format("H264", {{"packetization-mode", "1"}, {"profile-level-id", "42e01f"}});
  for (const auto& c : cases) {
    int w = 0, h = 0, fps = 0;
    // All three numbers must parse, with at least 16x16 and 1 fps; otherwise the program exits
    // with 2.
    if (std::sscanf(c.c_str(), "%dx%d@%d", &w, &h, &fps) != 3 || w < 16 || h < 16 || fps < 1) {
      std::fprintf(stderr, "bad case %s (want WxH@fps)\n", c.c_str());
      return 2;
    }
    // Both encoders get the same format, picture sequence and settings, one after the other.
    run("ours", lk::create_video_encoder_factory()->CreateVideoEncoder(format), w, h, fps, frames);
    run("built-in", webrtc::H264Encoder::Create(cricket::VideoCodec(format)), w, h, fps, frames);
  }
  return 0;
}
