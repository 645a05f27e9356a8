// The software path's H.264 encoder through the media engine's factory, as the media stack
// drives it: slices per thread, key frames on request, the stack's target rates, the QP the
// quality scaler reads, and pictures that the stack's own decoder reads back.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_codec.h"
#include "api/video_codecs/video_decoder.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "openh264_encoder.hpp"
#include "passthrough_encoder.hpp"
#include "still_refinement.hpp"
#include "synthetic.hpp"

namespace lk = vorlune::livekit;
namespace lkt = vorlune::livekit::testing;

namespace {

const webrtc::SdpVideoFormat kH264("H264", {{"packetization-mode", "1"},
                                            {"profile-level-id", "42e01f"},
                                            {"level-asymmetry-allowed", "1"}});

struct Encoded {
  std::vector<std::uint8_t> data;
  bool key = false;
  int qp = -1;
  std::uint32_t width = 0;
};

class Collector : public webrtc::EncodedImageCallback {
 public:
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info) override {
    EXPECT_TRUE(info && info->codecType == webrtc::kVideoCodecH264);
    frames.push_back({{image.data(), image.data() + image.size()},
                      image._frameType == webrtc::VideoFrameType::kVideoFrameKey,
                      image.qp_,
                      image._encodedWidth});
    return Result(Result::OK);
  }
  std::vector<Encoded> frames;
};

// Counts the coded slices (NAL types 1 and 5) of an Annex-B access unit.
int slices(const std::vector<std::uint8_t>& au) {
  int n = 0;
  for (std::size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      const int type = au[i + 3] & 0x1f;
      if (type == 1 || type == 5) ++n;
      i += 2;
    }
  }
  return n;
}

class OpenH264Test : public ::testing::Test {
 protected:
  void open(int width, int height, int fps, int start_kbps, webrtc::VideoCodecMode mode) {
    encoder_ = factory_->CreateVideoEncoder(kH264);
    ASSERT_TRUE(encoder_);
    webrtc::VideoCodec codec;
    codec.codecType = webrtc::kVideoCodecH264;
    codec.mode = mode;
    codec.width = static_cast<std::uint16_t>(width);
    codec.height = static_cast<std::uint16_t>(height);
    codec.maxFramerate = static_cast<std::uint32_t>(fps);
    codec.startBitrate = static_cast<unsigned>(start_kbps);
    codec.maxBitrate = 20'000;
    codec.numberOfSimulcastStreams = 1;
    codec.SetFrameDropEnabled(false);
    ASSERT_EQ(encoder_->InitEncode(&codec, webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false),
                                                                          lk::usable_cores(), 1200)),
              WEBRTC_VIDEO_CODEC_OK);
    encoder_->RegisterEncodeCompleteCallback(&collector_);
    picture_.width = width;
    picture_.height = height;
    fps_ = fps;
  }

  void rates(std::uint32_t bps) {
    webrtc::VideoBitrateAllocation allocation;
    allocation.SetBitrate(0, 0, bps);
    encoder_->SetRates({allocation, static_cast<double>(fps_)});
  }

  int encode(bool key = false) {
    lkt::draw_packed(picture_, index_, index_);
    if (noisy_) {
      // A busy picture: the encoder has to spend what the target allows.
      for (auto& y : picture_.y) y = static_cast<std::uint8_t>(y ^ (noise_() & 0x0f));
    }
    const int w = picture_.width;
    auto buffer = webrtc::I420Buffer::Copy(w, picture_.height, picture_.y.data(), w, picture_.u.data(), (w + 1) / 2,
                                           picture_.v.data(), (w + 1) / 2);
    auto frame = webrtc::VideoFrame::Builder()
                     .set_video_frame_buffer(buffer)
                     .set_timestamp_rtp(index_ * (90000 / fps_))
                     .set_timestamp_ms(1000 + std::int64_t{index_} * 1000 / fps_)
                     .build();
    frame.set_ntp_time_ms(1000 + std::int64_t{index_} * 1000 / fps_);
    ++index_;
    std::vector<webrtc::VideoFrameType> types = {key ? webrtc::VideoFrameType::kVideoFrameKey
                                                     : webrtc::VideoFrameType::kVideoFrameDelta};
    return encoder_->Encode(frame, &types);
  }

  // The last picture again, as the media stack's zero-hertz cadence repeats it: an empty update
  // rectangle, a later time.
  int encode_repeat(bool key = false) {
    const int w = picture_.width;
    auto buffer = webrtc::I420Buffer::Copy(w, picture_.height, picture_.y.data(), w, picture_.u.data(), (w + 1) / 2,
                                           picture_.v.data(), (w + 1) / 2);
    webrtc::VideoFrame::UpdateRect nothing{0, 0, 0, 0};
    auto frame = webrtc::VideoFrame::Builder()
                     .set_video_frame_buffer(buffer)
                     .set_timestamp_rtp(index_ * (90000 / fps_))
                     .set_timestamp_ms(1000 + std::int64_t{index_} * 1000 / fps_)
                     .set_update_rect(nothing)
                     .build();
    frame.set_ntp_time_ms(1000 + std::int64_t{index_} * 1000 / fps_);
    ++index_;
    std::vector<webrtc::VideoFrameType> types = {key ? webrtc::VideoFrameType::kVideoFrameKey
                                                     : webrtc::VideoFrameType::kVideoFrameDelta};
    return encoder_->Encode(frame, &types);
  }

  std::unique_ptr<webrtc::VideoEncoderFactory> factory_ = lk::create_video_encoder_factory();
  std::unique_ptr<webrtc::VideoEncoder> encoder_;
  Collector collector_;
  lkt::PackedI420 picture_;
  std::uint32_t index_ = 0;
  int fps_ = 30;
  bool noisy_ = false;
  std::minstd_rand noise_{7};
};

// The encoder's rate control may skip a change; the repeats that follow it must then be coded
// however settled the picture before it was.
TEST(StillRefinement, AChangeTheEncoderSkippedIsBroughtOutByItsRepeats) {
  lk::StillRefinement refinement;
  std::int64_t now = 0;
  ASSERT_TRUE(refinement.wants(false, false, now));
  refinement.coded(false, true, 30, now);
  for (int i = 0; i < lk::StillRefinement::kMinRefinements; ++i) {
    now += 33'000;
    ASSERT_TRUE(refinement.wants(true, false, now)) << "repeat " << i;
    refinement.coded(true, false, lk::StillRefinement::kSettledQp, now);  // settled from the first
  }
  now += 33'000;
  EXPECT_FALSE(refinement.wants(true, false, now)) << "a settled picture's repeat waits for the second";
  ASSERT_TRUE(refinement.wants(false, false, now));  // a change, skipped: nothing coded
  now += 33'000;
  EXPECT_TRUE(refinement.wants(true, false, now));
}

TEST(OpenH264Threads, ThreadCountFollowsPictureSizeAndUsableCores) {
  struct Case {
    int width, height, cores, threads;
  } cases[] = {
      {640, 360, 8, 1},    {640, 480, 8, 1},   {1280, 720, 8, 2},  {1920, 1080, 8, 3},
      {2560, 1440, 16, 4}, {1920, 1080, 2, 2}, {1920, 1080, 1, 1}, {1280, 720, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lk::openh264_thread_count(c.width, c.height, c.cores), c.threads)
        << c.width << "x" << c.height << " on " << c.cores << " cores";
  }
  EXPECT_GE(lk::usable_cores(), 1);
}

TEST_F(OpenH264Test, PicturesAreCodedInOneSlicePerThreadAndDecodeAtTheirSize) {
  open(1920, 1080, 30, 4000, webrtc::VideoCodecMode::kScreensharing);
  rates(4'000'000);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(collector_.frames.size(), 5u);
  EXPECT_TRUE(collector_.frames[0].key);
  const int threads = lk::openh264_thread_count(1920, 1080, lk::usable_cores());
  for (const auto& f : collector_.frames) {
    EXPECT_EQ(slices(f.data), threads);
    EXPECT_EQ(f.width, 1920u);
    EXPECT_GE(f.qp, 0) << "the quality scaler needs each picture's QP";
  }
  EXPECT_TRUE(encoder_->GetEncoderInfo().scaling_settings.thresholds.has_value());

  auto decoder = webrtc::CreateBuiltinVideoDecoderFactory()->CreateVideoDecoder(webrtc::SdpVideoFormat("H264"));
  ASSERT_TRUE(decoder);
  webrtc::VideoDecoder::Settings settings;
  settings.set_codec_type(webrtc::kVideoCodecH264);
  settings.set_max_render_resolution({1920, 1080});
  ASSERT_TRUE(decoder->Configure(settings));
  struct Sink : webrtc::DecodedImageCallback {
    int decoded = 0, width = 0, height = 0;
    std::int32_t Decoded(webrtc::VideoFrame& frame) override {
      ++decoded, width = frame.width(), height = frame.height();
      return 0;
    }
  } sink;
  decoder->RegisterDecodeCompleteCallback(&sink);
  for (std::size_t i = 0; i < collector_.frames.size(); ++i) {
    webrtc::EncodedImage image;
    image.SetEncodedData(
        webrtc::EncodedImageBuffer::Create(collector_.frames[i].data.data(), collector_.frames[i].data.size()));
    image._frameType = collector_.frames[i].key ? webrtc::VideoFrameType::kVideoFrameKey
                                                : webrtc::VideoFrameType::kVideoFrameDelta;
    image.SetTimestamp(static_cast<std::uint32_t>(i * 3000));
    EXPECT_EQ(decoder->Decode(image, false, 0), WEBRTC_VIDEO_CODEC_OK);
  }
  EXPECT_EQ(sink.decoded, 5);
  EXPECT_EQ(sink.width, 1920);
  EXPECT_EQ(sink.height, 1080);
  decoder->Release();
}

TEST_F(OpenH264Test, KeyFrameRequestsGiveAKeyFrameAtOnce) {
  open(640, 360, 30, 1000, webrtc::VideoCodecMode::kRealtimeVideo);
  rates(1'000'000);
  for (int i = 0; i < 4; ++i) encode();
  encode(/*key=*/true);
  encode();
  ASSERT_EQ(collector_.frames.size(), 6u);
  std::vector<bool> keys;
  for (const auto& f : collector_.frames) keys.push_back(f.key);
  EXPECT_EQ(keys, (std::vector<bool>{true, false, false, false, true, false}));
}

// The stack's target rate steers the encoder: a second at 1 Mbit/s, then one at 3 Mbit/s.
TEST_F(OpenH264Test, TargetRatesOfTheStackSetTheBitRate) {
  open(640, 360, 30, 500, webrtc::VideoCodecMode::kRealtimeVideo);
  noisy_ = true;
  auto bits_of_a_second = [&](std::uint32_t bps) {
    rates(bps);
    const std::size_t first = collector_.frames.size();
    for (int i = 0; i < 60; ++i) encode();  // two seconds; the second one is measured
    double bits = 0;
    for (std::size_t i = first + 30; i < collector_.frames.size(); ++i) bits += collector_.frames[i].data.size() * 8.0;
    return bits;
  };
  const double low = bits_of_a_second(1'000'000);
  const double high = bits_of_a_second(3'000'000);
  EXPECT_GT(low, 1'000'000 * 0.5);
  EXPECT_LT(low, 1'000'000 * 1.5);
  EXPECT_GT(high, 3'000'000 * 0.5);
  EXPECT_LT(high, 3'000'000 * 1.5);
}

TEST_F(OpenH264Test, AZeroTargetRatePausesAndAFrameOfAnotherSizeReopens) {
  open(640, 360, 30, 1000, webrtc::VideoCodecMode::kRealtimeVideo);
  rates(0);
  EXPECT_EQ(encode(), WEBRTC_VIDEO_CODEC_NO_OUTPUT);
  EXPECT_TRUE(collector_.frames.empty());
  rates(1'000'000);
  ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
  picture_.width = 320;
  picture_.height = 180;
  ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(collector_.frames.size(), 2u);
  EXPECT_EQ(collector_.frames[1].width, 320u);
  EXPECT_TRUE(collector_.frames[1].key);
}

// A still picture repeated at the stream's rate (the media stack's zero-hertz cadence, which never
// hears that H.264 quality has converged) is coded while the repeats refine it, then once a
// second; a change or a key frame wanted on a repeat is coded at once.
TEST_F(OpenH264Test, RepeatsOfAStillPictureAreCodedUntilItSettlesThenOnceASecond) {
  open(1280, 720, 30, 2000, webrtc::VideoCodecMode::kScreensharing);
  rates(2'000'000);
  noisy_ = true;  // a picture that takes the rate control a while to settle
  ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(collector_.frames.size(), 1u);
  std::vector<std::size_t> coded_at;  // repeat number of each coded repeat
  for (std::size_t i = 1; i <= 120; ++i) {  // four seconds still
    const std::size_t before = collector_.frames.size();
    ASSERT_EQ(encode_repeat(), WEBRTC_VIDEO_CODEC_OK);
    if (collector_.frames.size() > before) coded_at.push_back(i);
  }
  ASSERT_FALSE(coded_at.empty()) << "the first repeat refines the change";
  EXPECT_EQ(coded_at.front(), 1u);
  // The refinement: repeats one after the other, up to the bound.
  std::size_t refined = 0;
  while (refined < coded_at.size() && coded_at[refined] == refined + 1) ++refined;
  EXPECT_GE(refined, static_cast<std::size_t>(lk::StillRefinement::kMinRefinements));
  EXPECT_LE(refined, static_cast<std::size_t>(lk::StillRefinement::kMaxRefinements));
  const int settled_qp = collector_.frames[refined].qp;
  EXPECT_TRUE(settled_qp <= lk::StillRefinement::kSettledQp ||
              refined == static_cast<std::size_t>(lk::StillRefinement::kMaxRefinements))
      << "QP " << settled_qp << " after " << refined << " repeats";
  // Then one a second: over the remaining ~3.5 s, three or four.
  const std::size_t idle = coded_at.size() - refined;
  EXPECT_GE(idle, 3u);
  EXPECT_LE(idle, 4u);
  for (std::size_t k = refined + 1; k < coded_at.size(); ++k) EXPECT_EQ(coded_at[k] - coded_at[k - 1], 30u);

  // A key frame wanted on a repeat comes at once, and the refinement starts over after it.
  std::size_t before = collector_.frames.size();
  ASSERT_EQ(encode_repeat(/*key=*/true), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(collector_.frames.size(), before + 1);
  EXPECT_TRUE(collector_.frames.back().key);
  before = collector_.frames.size();
  ASSERT_EQ(encode_repeat(), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(collector_.frames.size(), before + 1);

  // A change after a still spell is coded at once.
  for (int i = 0; i < 60; ++i) encode_repeat();
  before = collector_.frames.size();
  ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(collector_.frames.size(), before + 1);
  EXPECT_FALSE(collector_.frames.back().key);
}

}  // namespace
