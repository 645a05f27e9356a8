/*
 * Opens and owns NVENC H.264 sessions. open_nvenc_session retains GPU 0's primary CUDA context and
 * makes it current, then opens an encode session on it. It then takes the P6 low-latency preset,
 * applies edit_preset and initialises the encoder. Each failure after the open destroys the
 * encoder handle before returning, and the context reference goes away with its holder.
 * EncodeSession holds the driver, function table, context and handle, and a move nulls the
 * source's handle, so only one object runs the end-of-stream and destroy calls.
 */
#include "vorlune/nvenc/session.hpp"

#include <utility>

#include "vorlune/cuda/nvenc_lookup.hpp"

namespace vorlune::nvenc {
namespace {

Error nvenc_error(std::string message, NVENCSTATUS status) {
  return Error(std::move(message), {cuda::nvenc_status_text(status)});
}

// The preset's configuration with the screen-sharing edits; everything else keeps the preset's
// value (GOP length, P interval, VBV sizes, look-ahead, IDR period …).
void edit_preset(NV_ENC_CONFIG& config, std::uint64_t bitrate_bps) {
  config.profileGUID = NV_ENC_H264_PROFILE_HIGH_GUID;
  config.rcParams.rateControlMode = NV_ENC_PARAMS_RC_VBR;
  // The average rate is cut to its low 32 bits.
  config.rcParams.averageBitRate = static_cast<std::uint32_t>(bitrate_bps);
  // For example, 6,000,000 bps gives a ceiling of 7,800,000.
  config.rcParams.maxBitRate = max_bitrate_for(bitrate_bps);
  config.rcParams.enableAQ = 1;
  config.rcParams.aqStrength = 14;
  config.rcParams.targetQuality = 0;
  config.rcParams.targetQualityLSB = 0;
  config.rcParams.multiPass = NV_ENC_TWO_PASS_QUARTER_RESOLUTION;
  // Asks NVENC to repeat SPS and PPS in front of IDR pictures. The encoder still prepends its
  // stored header to any IDR that comes without them.
  config.encodeCodecConfig.h264Config.repeatSPSPPS = 1;
}

}  // namespace

std::uint32_t max_bitrate_for(std::uint64_t bitrate_bps) {
  // Multiplies by 13 and then divides by 10, which is 1.3× the rate. The multiply wraps modulo
  // 2^64 and the cast keeps the low 32 bits.
  return static_cast<std::uint32_t>((bitrate_bps * 13u) / 10u);
}

EncodeSession::EncodeSession(cuda::Driver& driver, const NV_ENCODE_API_FUNCTION_LIST& api,
                             std::shared_ptr<cuda::PrimaryContext> context, void* encoder,
                             EncoderSettings settings)
    : driver_(&driver), api_(&api), context_(std::move(context)), encoder_(encoder),
      settings_(settings) {}

EncodeSession::~EncodeSession() { destroy(); }

// Nulling the source's handle makes its destructor's destroy() a no-op, and its context reference
// is moved rather than shared.
EncodeSession::EncodeSession(EncodeSession&& other) noexcept
    : driver_(other.driver_), api_(other.api_), context_(std::move(other.context_)),
      encoder_(std::exchange(other.encoder_, nullptr)), settings_(other.settings_) {}

EncodeSession& EncodeSession::operator=(EncodeSession&& other) noexcept {
  // Without the self check, destroy() would end the session that is meant to be kept.
  if (this != &other) {
    destroy();
    driver_ = other.driver_;
    api_ = other.api_;
    context_ = std::move(other.context_);
    encoder_ = std::exchange(other.encoder_, nullptr);
    settings_ = other.settings_;
  }
  return *this;
}

void EncodeSession::destroy() noexcept {
  // A moved-from or already destroyed session has nothing to end.
  if (encoder_ == nullptr) return;
  NV_ENC_PIC_PARAMS end_of_stream{};
  end_of_stream.version = NV_ENC_PIC_PARAMS_VER;
  end_of_stream.encodePicFlags = NV_ENC_PIC_FLAG_EOS;
  // The returned statuses are not checked; destroy is noexcept and carries on regardless.
  api_->nvEncEncodePicture(encoder_, &end_of_stream);
  api_->nvEncDestroyEncoder(encoder_);
  encoder_ = nullptr;
  // The context reference is dropped only after its encoder is destroyed.
  context_.reset();
}

Result<EncodeSession> open_nvenc_session(cuda::Driver& driver, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t fps,
                                         std::uint64_t bitrate_bps) {
  auto context = cuda::retain_primary_context(driver, cuda::MakeCurrent::yes);
  if (!context) {
    return std::move(context).error().context("CUDA indisponível — driver NVIDIA instalado?");
  }

  // From here on the context reference goes with `context` on every early return.
  static constexpr const char* open_failed = "abrir sessão NVENC no contexto CUDA falhou";
  auto api_result = driver.nvenc();
  if (!api_result) return std::move(api_result).error().context(open_failed);
  const NV_ENCODE_API_FUNCTION_LIST& api = **api_result;

  NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS open{};
  open.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
  open.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
  open.device = (*context)->get();
  open.apiVersion = NVENCAPI_VERSION;
  void* encoder = nullptr;
  if (NVENCSTATUS status = api.nvEncOpenEncodeSessionEx(&open, &encoder); status != NV_ENC_SUCCESS) {
    // Destroys any handle the failed open may still have written out.
    if (encoder != nullptr) api.nvEncDestroyEncoder(encoder);
    return nvenc_error(open_failed, status);
  }

  NV_ENC_PRESET_CONFIG preset{};
  preset.version = NV_ENC_PRESET_CONFIG_VER;
  preset.presetCfg.version = NV_ENC_CONFIG_VER;
  if (NVENCSTATUS status = api.nvEncGetEncodePresetConfigEx(
          encoder, NV_ENC_CODEC_H264_GUID, NV_ENC_PRESET_P6_GUID, NV_ENC_TUNING_INFO_LOW_LATENCY,
          &preset);
      status != NV_ENC_SUCCESS) {
    api.nvEncDestroyEncoder(encoder);
    return nvenc_error("consulta do preset NVENC P6 falhou", status);
  }
  NV_ENC_CONFIG config = preset.presetCfg;
  // The version is set again after copying the preset's configuration.
  config.version = NV_ENC_CONFIG_VER;
  edit_preset(config, bitrate_bps);

  NV_ENC_INITIALIZE_PARAMS init{};
  init.version = NV_ENC_INITIALIZE_PARAMS_VER;
  init.encodeGUID = NV_ENC_CODEC_H264_GUID;
  init.presetGUID = NV_ENC_PRESET_P6_GUID;
  init.encodeWidth = width;
  init.encodeHeight = height;
  init.darWidth = 0;
  init.darHeight = 0;
  init.frameRateNum = fps;
  init.frameRateDen = 1;
  init.enableEncodeAsync = 0;
  init.enablePTD = 0;  // picture types are always chosen here
  init.encodeConfig = &config;
  init.maxEncodeWidth = 0;
  init.maxEncodeHeight = 0;
  init.tuningInfo = NV_ENC_TUNING_INFO_LOW_LATENCY;
  if (NVENCSTATUS status = api.nvEncInitializeEncoder(encoder, &init); status != NV_ENC_SUCCESS) {
    api.nvEncDestroyEncoder(encoder);
    return nvenc_error("iniciar sessão NVENC falhou — driver NVENC desatualizado?", status);
  }

  // The context reference moves into the session, which releases it in destroy().
  return EncodeSession(driver, api, std::move(*context), encoder,
                       EncoderSettings{width, height, fps, bitrate_bps});
}

Result<EncodeSession> open_nvenc_session(std::uint32_t width, std::uint32_t height,
                                         std::uint32_t fps, std::uint64_t bitrate_bps) {
  return open_nvenc_session(cuda::system_driver(), width, height, fps, bitrate_bps);
}

}  // namespace vorlune::nvenc
