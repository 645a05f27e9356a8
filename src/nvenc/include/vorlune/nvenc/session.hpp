#pragma once
// One open, initialised NVENC H.264 session on the primary CUDA context of GPU 0.

#include <cstdint>
#include <memory>

#include "vorlune/cuda/driver.hpp"
#include "vorlune/cuda/primary_context.hpp"
#include "vorlune/error.hpp"

namespace vorlune::nvenc {

// What a session is opened with.
struct EncoderSettings {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint64_t bitrate_bps = 0;
};

// Every input buffer and picture of a session is in this format: B,G,R,A bytes in memory.
inline constexpr NV_ENC_BUFFER_FORMAT session_buffer_format = NV_ENC_BUFFER_FORMAT_ARGB;

// Owns the encoder handle. Destroying it sends an end-of-stream picture, destroys the encoder and
// releases its context reference, ignoring failures of all three.
class EncodeSession {
 public:
  EncodeSession(cuda::Driver& driver, const NV_ENCODE_API_FUNCTION_LIST& api,
                std::shared_ptr<cuda::PrimaryContext> context, void* encoder,
                EncoderSettings settings);
  ~EncodeSession();
  EncodeSession(EncodeSession&& other) noexcept;
  // Destroys this session first, then takes the other's place.
  EncodeSession& operator=(EncodeSession&& other) noexcept;
  EncodeSession(const EncodeSession&) = delete;
  EncodeSession& operator=(const EncodeSession&) = delete;

  void* encoder() const { return encoder_; }
  const NV_ENCODE_API_FUNCTION_LIST& api() const { return *api_; }
  cuda::Driver& driver() const { return *driver_; }
  const EncoderSettings& settings() const { return settings_; }
  std::uint32_t width() const { return settings_.width; }
  std::uint32_t height() const { return settings_.height; }

 private:
  void destroy() noexcept;

  cuda::Driver* driver_;
  const NV_ENCODE_API_FUNCTION_LIST* api_;
  std::shared_ptr<cuda::PrimaryContext> context_;
  void* encoder_;
  EncoderSettings settings_;
};

// The VBR ceiling for an average rate: bitrate × 13 (modulo 2^64) / 10, low 32 bits.
std::uint32_t max_bitrate_for(std::uint64_t bitrate_bps);

// Opens a session: the CUDA context (made current on this thread), the NVENC session on it, the
// P6 low-latency preset edited for screen sharing, initialisation. Nothing outlives a failure.
Result<EncodeSession> open_nvenc_session(cuda::Driver& driver, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t fps,
                                         std::uint64_t bitrate_bps);
// The same on the process's driver libraries.
Result<EncodeSession> open_nvenc_session(std::uint32_t width, std::uint32_t height,
                                         std::uint32_t fps, std::uint64_t bitrate_bps);

}  // namespace vorlune::nvenc
