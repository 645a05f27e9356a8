#pragma once
// The hardware H.264 encoder of one capture thread: keeps an NVENC session at the frames' size
// and near the media stack's target rate, and turns packed B,G,R,A frames into access units.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "vorlune/error.hpp"
#include "vorlune/nvenc/session.hpp"

namespace vorlune::nvenc {

// The rate the first session of a capture is opened with.
inline constexpr std::uint64_t initial_bitrate_bps = 6'000'000;

struct EncodedAccessUnit {
  std::vector<std::uint8_t> data;  // Annex-B NAL units with start codes
  bool delta = true;               // false when NVENC reported the picture as IDR
};

class NvencEncoder {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Takes over an opened session; its size, frame rate and bit rate become the encoder's.
  explicit NvencEncoder(EncodeSession session, Clock clock = &std::chrono::steady_clock::now);
  NvencEncoder(NvencEncoder&&) noexcept = default;
  NvencEncoder& operator=(NvencEncoder&&) noexcept = default;

  // Opens a session of the new size in place of the current one, unless the size is unchanged.
  // On failure the current session stays.
  Result<void> update_resolution(std::uint32_t width, std::uint32_t height);

  // Rebuilds the session at the new target when it lies outside the phase's band and the phase's
  // spacing since the last rebuild has passed. True when the session was rebuilt.
  Result<bool> update_bitrate(std::uint64_t target_bps);

  // `frame` is width × height × 4 bytes of the current size, rows packed without gaps.
  Result<EncodedAccessUnit> encode_frame(std::span<const std::uint8_t> frame,
                                         bool key_frame_request);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t fps() const { return fps_; }
  std::uint64_t bitrate_bps() const { return bitrate_bps_; }
  std::uint64_t frames_since_rebuild() const { return frames_since_rebuild_; }
  const std::optional<std::uint32_t>& input_pitch() const { return input_pitch_; }
  const std::optional<std::vector<std::uint8_t>>& stream_header() const { return stream_header_; }
  std::chrono::steady_clock::time_point last_rebuild() const { return last_rebuild_; }
  std::chrono::steady_clock::time_point created_at() const { return created_at_; }
  const EncodeSession& session() const { return session_; }

 private:
  void replace_session(EncodeSession next);

  Clock clock_;
  std::optional<std::uint32_t> input_pitch_;
  std::optional<std::vector<std::uint8_t>> stream_header_;
  std::chrono::steady_clock::time_point last_rebuild_;
  std::chrono::steady_clock::time_point created_at_;
  EncodeSession session_;
  std::uint64_t frames_since_rebuild_ = 0;
  std::uint64_t bitrate_bps_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t fps_;
};

}  // namespace vorlune::nvenc
