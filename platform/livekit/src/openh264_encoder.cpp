/*
 * Implements a WebRTC H.264 video encoder over OpenH264, plus helpers that size its threading.
 * InitEncode checks the codec settings and calls open, which builds an encoder for the current
 * size, bit rate and frame rate. SetRates later adjusts rate and frame rate in place, or pauses
 * output when the target is zero. Encode converts each frame to I420 and asks a StillRefinement
 * whether to code it. It then encodes, joins every layer's NAL units into one image, reads the QP
 * back with a bitstream parser and hands the image to the registered callback. A frame whose size
 * differs from the open one rebuilds the encoder.
 */
#include "openh264_encoder.hpp"

#include <sched.h>
#include "third_party/openh264/src/codec/api/svc/codec_api.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "api/video/encoded_image.h"
#include "api/video/i420_buffer.h"
#include "common_video/h264/h264_bitstream_parser.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "still_refinement.hpp"

namespace vorlune::livekit {

int openh264_thread_count(int width, int height, int cores) {
  const long pixels = static_cast<long>(width) * height;
  // Measured at 1080p: three threads encode in a third of the time of one for about 10% more
  // CPU; a fourth adds CPU and saves little.
  int wanted = 1;
  // Example: 1920×1080 is 2,073,600 pixels, which is not above the first bound. It falls to the
  // 720p test and wants 3, and with 2 usable cores the result is 2.
  if (pixels > 1920L * 1080) {
    wanted = 4;
  } else if (pixels > 1280L * 720) {
    wanted = 3;
  } else if (pixels > 640L * 480) {
    wanted = 2;
  }
  // The clamp turns a zero or negative core count into one thread and keeps the result at four or
  // fewer.
  return std::clamp(std::min(wanted, cores), 1, 4);
}

int usable_cores() {
  cpu_set_t set;
  // The affinity mask comes first, so a process pinned to 2 of 16 cores gets 2. If the call fails,
  // the machine's thread count is used instead, and either value is at least 1.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// The QP range in which the media stack's quality scaler leaves the resolution alone.
constexpr int kLowQp = 24;
constexpr int kHighQp = 37;

// Bytes of one layer's NAL units, which OpenH264 writes back to back in its buffer.
std::size_t layer_bytes(const SLayerBSInfo& layer) {
  std::size_t bytes = 0;
  for (int n = 0; n < layer.iNalCount; ++n) bytes += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
  return bytes;
}

class OpenH264Encoder final : public webrtc::VideoEncoder {
 public:
  explicit OpenH264Encoder(const webrtc::SdpVideoFormat& format) {
    auto mode = format.parameters.find("packetization-mode");
    // Only an explicit packetization-mode of 0 selects single NAL mode. Absence or any other value
    // gives the non-interleaved mode, which open turns into one slice per thread.
    single_nal_ = mode != format.parameters.end() && mode->second == "0";
  }
  ~OpenH264Encoder() override { Release(); }

  int InitEncode(const webrtc::VideoCodec* codec, const Settings& settings) override {
    if (!codec || codec->codecType != webrtc::kVideoCodecH264 || codec->width < 2 || codec->height < 2 ||
        codec->maxFramerate == 0) {
      return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    }
    // More than one simulcast stream is refused because open configures a single OpenH264 spatial
    // layer.
    if (codec->numberOfSimulcastStreams > 1) return WEBRTC_VIDEO_CODEC_ERR_SIMULCAST_PARAMETERS_NOT_SUPPORTED;
    Release();
    codec_ = *codec;
    max_payload_size_ = settings.max_payload_size;
    // startBitrate is in kbit/s and target_bps_ is in bit/s, so 1500 becomes 1,500,000.
    target_bps_ = codec_.startBitrate * 1000;
    frame_rate_ = static_cast<float>(codec_.maxFramerate);
    return open(codec_.width, codec_.height);
  }

  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t Release() override {
    if (encoder_) {
      encoder_->Uninitialize();
      WelsDestroySVCEncoder(encoder_);
      encoder_ = nullptr;
    }
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) override {
    if (!encoder_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    if (!callback_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    // While SetRates holds a zero target, frames are refused before any conversion or encoding.
    if (paused_) return WEBRTC_VIDEO_CODEC_NO_OUTPUT;
    auto buffer = frame.video_frame_buffer()->ToI420();
    if (!buffer) return WEBRTC_VIDEO_CODEC_ENCODER_FAILURE;
    if (buffer->width() != width_ || buffer->height() != height_) {
      // The stack re-initialises on a size change; a stray frame of another size reopens here.
      if (int rc = open(buffer->width(), buffer->height()); rc != WEBRTC_VIDEO_CODEC_OK) return rc;
    }
    const bool key_wanted =
        types && std::any_of(types->begin(), types->end(),
                             [](webrtc::VideoFrameType t) { return t == webrtc::VideoFrameType::kVideoFrameKey; });
    // An update rect that is present but empty marks a repeat of the previous picture.
    const bool repeat = frame.has_update_rect() && frame.update_rect().IsEmpty();
    // The refinement decides from the repeat flag, a key request and the capture time whether this
    // frame is coded at all. A declined frame returns OK without calling the callback.
    if (!refinement_.wants(repeat, key_wanted, frame.timestamp_us())) return WEBRTC_VIDEO_CODEC_OK;
    // Forcing is set only for frames that go on to be encoded.
    if (key_wanted) encoder_->ForceIntraFrame(true);

    SSourcePicture picture{};
    picture.iPicWidth = buffer->width();
    picture.iPicHeight = buffer->height();
    picture.iColorFormat = videoFormatI420;
    // Takes the NTP time when one is set and the render time otherwise, both in milliseconds.
    picture.uiTimeStamp = frame.ntp_time_ms() > 0 ? frame.ntp_time_ms() : frame.render_time_ms();
    picture.iStride[0] = buffer->StrideY();
    picture.iStride[1] = buffer->StrideU();
    picture.iStride[2] = buffer->StrideV();
    picture.pData[0] = const_cast<std::uint8_t*>(buffer->DataY());
    picture.pData[1] = const_cast<std::uint8_t*>(buffer->DataU());
    picture.pData[2] = const_cast<std::uint8_t*>(buffer->DataV());

    SFrameBSInfo info{};
    if (encoder_->EncodeFrame(&picture, &info) != cmResultSuccess) return WEBRTC_VIDEO_CODEC_ERROR;
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) {
      return WEBRTC_VIDEO_CODEC_OK;  // the rate control skipped this picture
    }

    // OpenH264 writes Annex-B NAL units with their start codes: the layers go out one after the other.
    std::size_t size = 0;
    // This takes two passes. The first sums every layer so one buffer of the exact size is
    // allocated, and the second copies each layer after the previous one. Example: layers of 30
    // and 5000 bytes give a 5030-byte image, with the second layer starting at offset 30.
    for (int l = 0; l < info.iLayerNum; ++l) size += layer_bytes(info.sLayerInfo[l]);
    // A frame whose layers hold no bytes produces nothing and is not an error.
    if (size == 0) return WEBRTC_VIDEO_CODEC_OK;
    auto data = webrtc::EncodedImageBuffer::Create(size);
    std::size_t at = 0;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      const std::size_t layer_size = layer_bytes(layer);
      std::memcpy(data->data() + at, layer.pBsBuf, layer_size);
      at += layer_size;
    }

    webrtc::EncodedImage image;
    image.SetEncodedData(data);
    image._encodedWidth = static_cast<std::uint32_t>(width_);
    image._encodedHeight = static_cast<std::uint32_t>(height_);
    image.SetTimestamp(frame.timestamp());
    image.ntp_time_ms_ = frame.ntp_time_ms();
    image.capture_time_ms_ = frame.render_time_ms();
    image.rotation_ = frame.rotation();
    image.content_type_ = codec_.mode == webrtc::VideoCodecMode::kScreensharing
                              ? webrtc::VideoContentType::SCREENSHARE
                              : webrtc::VideoContentType::UNSPECIFIED;
    image.timing_.flags = webrtc::VideoSendTiming::kInvalid;
    // Only an IDR is marked as a key frame; every other coded type goes out as a delta.
    const bool idr = info.eFrameType == videoFrameTypeIDR;
    image._frameType = idr ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
    // The parser reads the slice headers of the coded bytes so the last slice's QP can be
    // reported, with -1 when none is found. The quality scaler compares that QP with the
    // kLowQp..kHighQp range from GetEncoderInfo.
    parser_.ParseBitstream(image);
    image.qp_ = parser_.GetLastSliceQp().value_or(-1);
    // The refinement learns what was actually coded, after any skip, so its later decisions follow
    // real output.
    refinement_.coded(repeat, idr, image.qp_, frame.timestamp_us());

    webrtc::CodecSpecificInfo specific;
    specific.codecType = webrtc::kVideoCodecH264;
    specific.codecSpecific.H264.packetization_mode = single_nal_ ? webrtc::H264PacketizationMode::SingleNalUnit
                                                                 : webrtc::H264PacketizationMode::NonInterleaved;
    specific.codecSpecific.H264.temporal_idx = webrtc::kNoTemporalIdx;
    specific.codecSpecific.H264.base_layer_sync = false;
    specific.codecSpecific.H264.idr_frame = idr;
    const auto result = callback_->OnEncodedImage(image, &specific);
    // Any callback result other than OK becomes a codec error for the caller.
    return result.error == webrtc::EncodedImageCallback::Result::OK ? WEBRTC_VIDEO_CODEC_OK
                                                                     : WEBRTC_VIDEO_CODEC_ERROR;
  }

  void SetRates(const RateControlParameters& parameters) override {
    target_bps_ = parameters.bitrate.get_sum_bps();
    // The zero target is stored anyway, and open later raises it to 1 bit/s if it rebuilds the
    // encoder.
    paused_ = target_bps_ == 0;
    // Frame rates below 1 fps are ignored and the previous rate is kept.
    if (parameters.framerate_fps >= 1.0) frame_rate_ = static_cast<float>(parameters.framerate_fps);
    // Rates go into a live encoder without rebuilding it. Before open, or while paused, they wait
    // in the fields that open and the next SetRates read.
    if (encoder_ && !paused_) apply_rates();
  }

  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    info.supports_native_handle = false;
    info.implementation_name = "OpenH264";
    info.scaling_settings = ScalingSettings(kLowQp, kHighQp);
    info.is_hardware_accelerated = false;
    info.supports_simulcast = false;
    // Only I420 is requested, the format Encode converts every frame to.
    info.preferred_pixel_formats = {webrtc::VideoFrameBuffer::Type::kI420};
    return info;
  }

 private:
  int open(int width, int height) {
    // Any earlier encoder is destroyed first, so open serves both first set-up and reopening at a
    // new size.
    Release();
    if (WelsCreateSVCEncoder(&encoder_) != 0 || !encoder_) {
      encoder_ = nullptr;
      return WEBRTC_VIDEO_CODEC_ERROR;
    }
    int quiet = WELS_LOG_QUIET;  // it writes warnings to stderr otherwise
    encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    SEncParamExt p;
    encoder_->GetDefaultParams(&p);
    // Stored because the slice count below depends on it.
    threads_ = openh264_thread_count(width, height, usable_cores());
    // The camera tools for screen content too: OpenH264's screen mode hardly uses more than one
    // thread and caps the QP range, so a busy 1080p picture took longer than a frame at 60 fps.
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = width;
    p.iPicHeight = height;
    // OpenH264 gets at least 1 bit/s, since a paused or unset target is zero.
    p.iTargetBitrate = static_cast<int>(std::max<std::uint32_t>(target_bps_, 1));
    // maxBitrate is in kbit/s like startBitrate; zero leaves the ceiling unspecified.
    p.iMaxBitrate = codec_.maxBitrate > 0 ? static_cast<int>(codec_.maxBitrate * 1000) : UNSPECIFIED_BIT_RATE;
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = frame_rate_;
    p.bEnableFrameSkip = codec_.GetFrameDropEnabled();
    p.uiIntraPeriod = codec_.H264()->keyFrameInterval > 0 ? static_cast<unsigned>(codec_.H264()->keyFrameInterval) : 0;
    p.bEnableDenoise = false;
    // Both cost CPU on every picture and gain little at screen-sharing bit rates.
    p.bEnableBackgroundDetection = false;
    p.bEnableAdaptiveQuant = false;
    p.bEnableLongTermReference = false;
    p.iEntropyCodingModeFlag = 0;  // CAVLC: constrained baseline, what every browser decodes
    p.eSpsPpsIdStrategy = SPS_LISTING;
    p.iMultipleThreadIdc = threads_;
    p.iSpatialLayerNum = 1;
    p.iTemporalLayerNum = 1;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = width;
    layer.iVideoHeight = height;
    layer.fFrameRate = frame_rate_;
    layer.iSpatialBitrate = p.iTargetBitrate;
    layer.iMaxSpatialBitrate = p.iMaxBitrate;
    layer.uiProfileIdc = PRO_BASELINE;
    if (single_nal_) {
      // Each NAL unit must fit one packet.
      layer.sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
      // Example: with a 1200-byte payload limit, both the slice size and the NAL size are capped
      // at 1200 bytes.
      layer.sSliceArgument.uiSliceSizeConstraint = static_cast<unsigned>(max_payload_size_);
      p.uiMaxNalSize = static_cast<unsigned>(max_payload_size_);
    } else {
      // One slice per thread: OpenH264 encodes slices in parallel.
      layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
      layer.sSliceArgument.uiSliceNum = static_cast<unsigned>(threads_);
    }
    // On failure the half-made encoder is destroyed, so Encode reports uninitialised instead of
    // using it.
    if (encoder_->InitializeExt(&p) != cmResultSuccess) {
      Release();
      return WEBRTC_VIDEO_CODEC_ERROR;
    }
    int format = videoFormatI420;
    encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    // Updated only on success, so Encode compares incoming frames with the size that is actually
    // open.
    width_ = width;
    height_ = height;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  void apply_rates() {
    SBitrateInfo bitrate{};
    // SPATIAL_LAYER_ALL sets the total for the single layer configured in open.
    bitrate.iLayer = SPATIAL_LAYER_ALL;
    bitrate.iBitrate = static_cast<int>(target_bps_);
    encoder_->SetOption(ENCODER_OPTION_BITRATE, &bitrate);
    encoder_->SetOption(ENCODER_OPTION_FRAME_RATE, &frame_rate_);
  }

  // The owned OpenH264 handle: null before open, after Release and after a failed open.
  ISVCEncoder* encoder_ = nullptr;
  webrtc::VideoCodec codec_{};
  webrtc::H264BitstreamParser parser_;
  StillRefinement refinement_;
  // Not owned; set by RegisterEncodeCompleteCallback and required by Encode.
  webrtc::EncodedImageCallback* callback_ = nullptr;
  bool single_nal_ = false;
  std::size_t max_payload_size_ = 1200;
  // In bits per second; zero marks the encoder as paused once SetRates has run.
  std::uint32_t target_bps_ = 0;
  float frame_rate_ = 30;
  bool paused_ = false;
  // The size the open encoder was built for, compared with every incoming frame.
  int width_ = 0, height_ = 0, threads_ = 1;
};

}  // namespace

// The format is read only for its packetization mode.
std::unique_ptr<webrtc::VideoEncoder> create_openh264_encoder(const webrtc::SdpVideoFormat& format) {
  return std::make_unique<OpenH264Encoder>(format);
}

}  // namespace vorlune::livekit
