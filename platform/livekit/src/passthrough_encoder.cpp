/*
 * Supplies libwebrtc with a video encoder factory whose H.264 encoders work in two modes.
 * SwitchingH264Encoder hands raw frames to a wrapped software encoder from
 * create_openh264_encoder, and sends frames whose native buffer is an EncodedFrameBuffer straight
 * to the encode-complete callback. The first such frame switches it to passthrough for good,
 * releasing the software encoder. Target rates from SetRates and key frame requests, from the
 * stack or from gaps in the frame sequence, reach the frame source through the buffer's shared
 * EncodedRequests.
 */
#include "passthrough_encoder.hpp"

#include <algorithm>

#include "api/video/encoded_image.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "api/video_codecs/video_encoder.h"
#include "internal.hpp"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "openh264_encoder.hpp"

namespace vorlune::livekit {

namespace {

// Matches the codec name in any letter case, so "h264" and "H264" both get the switching encoder.
bool is_h264(const webrtc::SdpVideoFormat& format) {
  std::string name = format.name;
  std::transform(name.begin(), name.end(), name.begin(), ::toupper);
  return name == "H264";
}

// Frames of our pre-encoded source go straight to the packetizer; any other frame goes to the
// built-in H.264 encoder. Which kind a track carries is known from its first frame.
class SwitchingH264Encoder : public webrtc::VideoEncoder {
 public:
  explicit SwitchingH264Encoder(std::unique_ptr<webrtc::VideoEncoder> software) : software_(std::move(software)) {}

  void SetFecControllerOverride(webrtc::FecControllerOverride* fec) override {
    software_->SetFecControllerOverride(fec);
  }

  // The codec and settings are kept so that init_software can start the software encoder later, at
  // the first raw frame after a Release; in passthrough it is not started.
  int InitEncode(const webrtc::VideoCodec* codec, const Settings& settings) override {
    codec_ = *codec;
    settings_ = settings;
    software_ready_ = false;
    if (passthrough_) return WEBRTC_VIDEO_CODEC_OK;
    return init_software();
  }

  // Both paths share the callback: the software encoder reports through it, and passthrough frames
  // are handed to it directly.
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    callback_ = callback;
    return software_->RegisterEncodeCompleteCallback(callback);
  }

  // Clearing the flag makes the next raw frame initialize the software encoder again.
  int32_t Release() override {
    software_ready_ = false;
    return software_->Release();
  }

  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) override {
    auto buffer = frame.video_frame_buffer();
    // Only a native buffer can be an EncodedFrameBuffer; any other buffer is a raw picture.
    auto* encoded = buffer->type() == webrtc::VideoFrameBuffer::Type::kNative
                        ? dynamic_cast<EncodedFrameBuffer*>(buffer.get())
                        : nullptr;
    if (!encoded) {
      if (passthrough_) return WEBRTC_VIDEO_CODEC_OK;  // stray raw frame (a repeat): nothing to send
      if (!software_ready_) {
        if (int rc = init_software(); rc != WEBRTC_VIDEO_CODEC_OK) return rc;
      }
      return software_->Encode(frame, types);
    }
    // The switch is never undone; from here on raw frames are dropped rather than encoded.
    if (!passthrough_) {
      passthrough_ = true;
      if (software_ready_) {
        software_->Release();
        software_ready_ = false;
      }
    }
    // A new requests object gets the last known rate at once rather than waiting for the next
    // SetRates.
    if (requests_ != encoded->requests()) {
      requests_ = encoded->requests();
      if (last_rate_) requests_->set_rate(*last_rate_);
    }
    const bool key_wanted =
        types && std::any_of(types->begin(), types->end(),
                             [](webrtc::VideoFrameType t) { return t == webrtc::VideoFrameType::kVideoFrameKey; });
    const media::EncodedFrame& unit = encoded->frame();
    if (encoded->sequence() == last_sequence_) {
      // The same access unit again (a cadence's repeat): sent twice, a delta frame would corrupt
      // the picture. A wanted key frame is left for the capture thread.
      if (key_wanted) requests_->keyframe.store(true);
      return WEBRTC_VIDEO_CODEC_OK;
    }
    // A delta frame after one that never reached us cannot be decoded: ask for a key frame.
    const bool gap = last_sequence_ != 0 && encoded->sequence() != last_sequence_ + 1;
    last_sequence_ = encoded->sequence();
    if (key_wanted || (gap && unit.delta)) requests_->keyframe.store(true);
    // The requests above are recorded even when no callback is registered yet.
    if (!callback_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;

    // The access unit is wrapped as it is, with the carrying frame's RTP, NTP and capture times;
    // rotation is fixed at none.
    webrtc::EncodedImage image;
    image.SetEncodedData(webrtc::EncodedImageBuffer::Create(unit.data.data(), unit.data.size()));
    image._encodedWidth = unit.width;
    image._encodedHeight = unit.height;
    image.SetTimestamp(frame.timestamp());
    image.ntp_time_ms_ = frame.ntp_time_ms();
    image.capture_time_ms_ = frame.render_time_ms();
    image.rotation_ = webrtc::kVideoRotation_0;
    image._frameType = unit.delta ? webrtc::VideoFrameType::kVideoFrameDelta : webrtc::VideoFrameType::kVideoFrameKey;
    image.content_type_ = codec_.mode == webrtc::VideoCodecMode::kScreensharing
                              ? webrtc::VideoContentType::SCREENSHARE
                              : webrtc::VideoContentType::UNSPECIFIED;
    // Non-interleaved packetization, no temporal layers, and IDR set exactly for key frames.
    webrtc::CodecSpecificInfo info;
    info.codecType = webrtc::kVideoCodecH264;
    info.codecSpecific.H264.packetization_mode = webrtc::H264PacketizationMode::NonInterleaved;
    info.codecSpecific.H264.temporal_idx = webrtc::kNoTemporalIdx;
    info.codecSpecific.H264.base_layer_sync = false;
    info.codecSpecific.H264.idr_frame = !unit.delta;
    const auto result = callback_->OnEncodedImage(image, &info);
    return result.error == webrtc::EncodedImageCallback::Result::OK ? WEBRTC_VIDEO_CODEC_OK
                                                                     : WEBRTC_VIDEO_CODEC_ERROR;
  }

  void SetRates(const RateControlParameters& parameters) override {
    if (!passthrough_ && software_ready_) software_->SetRates(parameters);
    // Both forms are kept: the parameters for a software encoder started later, the target rate
    // for a requests object attached later.
    last_parameters_ = parameters;
    media::TargetRate rate{parameters.bitrate.get_sum_bps(), parameters.framerate_fps};
    last_rate_ = rate;
    if (requests_) requests_->set_rate(rate);
  }

  // Feedback reaches the software encoder in either mode, even while it is released.
  void OnPacketLossRateUpdate(float rate) override { software_->OnPacketLossRateUpdate(rate); }
  void OnRttUpdate(int64_t rtt_ms) override { software_->OnRttUpdate(rtt_ms); }
  void OnLossNotification(const LossNotification& n) override { software_->OnLossNotification(n); }

  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info = software_->GetEncoderInfo();
    // Native frames must reach Encode untouched, so the stack must not convert them to I420.
    info.supports_native_handle = true;
    // With scaling off, the stack's quality scaler does not ask for lower resolutions that
    // pre-encoded frames cannot follow.
    if (passthrough_) {
      info.implementation_name = "vorlune-passthrough";
      info.scaling_settings = ScalingSettings::kOff;
      info.has_trusted_rate_controller = true;
      info.is_hardware_accelerated = true;
    }
    return info;
  }

 private:
  // Replays the last rate parameters, since SetRates calls made while the software encoder was
  // down did not reach it.
  int init_software() {
    const int rc = software_->InitEncode(&codec_, settings_);
    software_ready_ = rc == WEBRTC_VIDEO_CODEC_OK;
    if (software_ready_ && last_parameters_) software_->SetRates(*last_parameters_);
    return rc;
  }

  std::unique_ptr<webrtc::VideoEncoder> software_;
  webrtc::VideoCodec codec_{};
  Settings settings_{webrtc::VideoEncoder::Capabilities(false), 1, 0};
  bool software_ready_ = false;
  bool passthrough_ = false;
  webrtc::EncodedImageCallback* callback_ = nullptr;
  std::shared_ptr<EncodedRequests> requests_;
  std::optional<media::TargetRate> last_rate_;
  std::optional<RateControlParameters> last_parameters_;
  // 0 until the first pre-encoded frame; gap detection starts only after it.
  std::uint64_t last_sequence_ = 0;
};

// Formats and codec support come from the built-in factory; only the H.264 encoder it creates
// differs.
class EncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  EncoderFactory() : builtin_(webrtc::CreateBuiltinVideoEncoderFactory()) {}
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return builtin_->GetSupportedFormats(); }
  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                 absl::optional<std::string> mode) const override {
    return builtin_->QueryCodecSupport(format, mode);
  }
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override {
    // H.264 from raw frames is ours (several threads); the built-in one encodes on one.
    if (is_h264(format)) return std::make_unique<SwitchingH264Encoder>(create_openh264_encoder(format));
    return builtin_->CreateVideoEncoder(format);
  }

 private:
  std::unique_ptr<webrtc::VideoEncoderFactory> builtin_;
};

}  // namespace

std::unique_ptr<webrtc::VideoEncoderFactory> create_video_encoder_factory() {
  return std::make_unique<EncoderFactory>();
}

}  // namespace vorlune::livekit
